/*
 * Parses --fault and --fault-op texts into a Faults record and rewrites an answer's body for the
 * faults that alter its text. Each parser returns an empty string on success or the reason for
 * refusing the text, leaving the record unchanged when refused. ApplyBodyFaults applies the body
 * faults in a fixed order, so later faults see the text earlier ones produced.
 */
#include "update-server/faults.h"

#include <algorithm>

namespace update_server {
namespace {

bool ParseNumber(const std::string& text, long low, long high, long& value) {
    // At most nine digits means stol cannot overflow. Both bounds are inclusive.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stol(text);
    return value >= low && value <= high;
}

}  // namespace

std::string AddFault(Faults& faults, const std::string& spec) {
    const size_t eq = spec.find('=');
    const std::string name = spec.substr(0, eq);
    // A spec without '=' gets an empty value. Because hasValue records whether '=' was present,
    // "truncate=" is told apart from "truncate".
    const std::string value = eq == std::string::npos ? "" : spec.substr(eq + 1);
    const bool hasValue = eq != std::string::npos;
    long number = 0;
    if (name == "status") {
        // "status" without a value fails here, because an empty value is not a number.
        if (!ParseNumber(value, 200, 599, number)) {
            return "status= takes an HTTP status from 200 to 599";
        }
        faults.status = static_cast<int>(number);
    } else if (name == "slow") {
        if (value == "forever") {
            faults.stall = true;
        } else if (ParseNumber(value, 0, 3600000, number)) {
            faults.slowMs = number;
        } else {
            return "slow= takes milliseconds (0 to 3600000) or forever";
        }
    } else if (hasValue) {
        return "fault " + name + " takes no value";
    } else if (name == "no-ok") {
        faults.noOk = true;
    } else if (name == "truncate") {
        faults.truncate = true;
    } else if (name == "redirect") {
        faults.redirect = true;
    } else if (name == "bad-base64") {
        faults.badBase64 = true;
    } else if (name == "ok-only") {
        faults.okOnly = true;
    } else if (name == "control-text") {
        faults.controlText = true;
    } else {
        return "unknown fault " + spec;
    }
    return "";
}

std::string AddFaultOp(Faults& faults, const std::string& op) {
    static const std::set<std::string> known = {"hi",     "qu",  "bird",   "sig",
                                                "builds", "fix", "ent_jwt"};
    if (known.count(op) == 0) {
        return "unknown op " + op + " (hi, qu, bird, sig, builds, fix or ent_jwt)";
    }
    // Adding an operation that is already present has no further effect, because ops is a set.
    faults.ops.insert(op);
    return "";
}

void ApplyBodyFaults(const Faults& faults, Answer& answer) {
    if (faults.badBase64 && answer.birdFile) {
        // Line 2 loses its last character: its length is no longer a multiple
        // of four, which no Base64 decoder accepts.
        const size_t end = answer.body.find('\n', 3);
        if (end != std::string::npos && end > 3) {
            answer.body.erase(end - 1, 1);
        }
    }
    if (faults.controlText && !answer.birdFile) {
        // Every line but the "ok" line (so the answer is still taken) ends in
        // a sequence that would retitle a terminal: a client must not print
        // the server's text raw.
        std::string body;
        size_t start = 0;
        while (start < answer.body.size()) {
            // A last line without '\n' is still processed and gains a newline. An empty body stays
            // empty.
            const size_t end = std::min(answer.body.find('\n', start), answer.body.size());
            const std::string line = answer.body.substr(start, end - start);
            body += line;
            if (line != "ok") {
                body += "\x1b]0;owned\x07";
            }
            body += "\n";
            start = end + 1;
        }
        answer.body = body;
    }
    // ok-only runs after control-text, so a successful answer loses any rewritten lines.
    if (faults.okOnly && answer.body.compare(0, 2, "ok") == 0) {
        answer.body = "ok\n";
    }
    // no-ok runs last, so combined with ok-only the body becomes "OK\n".
    if (faults.noOk && answer.body.compare(0, 2, "ok") == 0) {
        answer.body.replace(0, 2, "OK");
    }
}

}  // namespace update_server
