/*
 * Draws the updater's console output. Messages go to the chosen console stream, which is standard
 * output until keep_stdout_for_data switches it to standard error, while errors always go to
 * standard error. The progress bar and the spinner redraw a single line in place using carriage
 * returns, and are skipped whenever that stream is not a terminal.
 */
#include "app/CLI_Display.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// _clear_line overwrites exactly this many columns, so any part of a drawing beyond column 88
// stays on screen after a clear.
constexpr int kLineWidth = 88;
constexpr int kBarWidth = 69;
constexpr const char kBar[] =
    "=====================================================================";
static_assert(sizeof(kBar) - 1 == kBarWidth, "the bar text fills the bar");

// The dots grow to five and shrink back, so eight calls make one cycle; the blanks update_spinner
// prints after a frame erase a longer frame left from the previous call.
constexpr const char* kSpinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};

// Shared by every display in the process.
unsigned char _spinner_index = 0;

bool _is_terminal(FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

void _clear_line(FILE* stream) {
    fprintf(stream, "\r%*s\r", kLineWidth, " ");
}

}  // namespace

CLI_Display::CLI_Display() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::keep_stdout_for_data() {
    console = stderr;
}

void CLI_Display::display_progress(bool show) {
    if (!_is_terminal(console)) {
        return;
    }
    if (!show) {
        _clear_line(console);
    }
}

void CLI_Display::update_progress(double fraction, const char* label) {
    if (!_is_terminal(console)) {
        return;
    }
    // Out-of-range fractions would index past the bar text; draw them as the
    // nearest end instead.
    if (!(fraction >= 0.0)) {
        // The negated test also catches NaN, which fails every comparison, so NaN is drawn as 0.
        fraction = 0.0;
    } else if (fraction > 1.0) {
        fraction = 1.0;
    }
    int width = kBarWidth;
    if (label != nullptr) {
        // Four columns go to " (" and ") " around the label: a 4-character label leaves 69 - 4 - 4
        // = 61 columns, and fraction 0.25 then fills 15 of them and shows 25%.
        width = kBarWidth - static_cast<int>(strlen(label)) - 4;
        if (width < 0) {
            width = 0;  // a label this long leaves no room for the bar
        }
    }
    const int percent = static_cast<int>(fraction * 100.0);
    const int filled = static_cast<int>(width * fraction);
    if (label == nullptr) {
        fprintf(console, "\r[%.*s>%*s] (%3d%% ) ", filled, kBar, width - filled - 1, "", percent);
    } else {
        fprintf(console, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBar, width - filled - 1, "",
                percent);
    }
}

void CLI_Display::update_spinner(bool active, const char* label) {
    if (!_is_terminal(console)) {
        return;
    }
    if (!active) {
        _clear_line(console);
        return;
    }
    const char* frame = kSpinnerFrames[_spinner_index % 8];
    if (label == nullptr) {
        fprintf(console, "\r %s      \r", frame);
    } else {
        fprintf(console, "\r (%s) %s      \r", label, frame);
    }
    _spinner_index = static_cast<unsigned char>((_spinner_index + 1) % 8);
}

void CLI_Display::info_message(const char* text) {
    fprintf(console, "%s\n", text ? text : "");
}

void CLI_Display::error_message(const char* text) {
    fprintf(stderr, "%s\n", text ? text : "");
}
