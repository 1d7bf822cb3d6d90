"""Options of a program's help text that its manual page does not mention.

    man_options.py PAGE < HELP_TEXT

An option is a word beginning with - or -- on a help line that itself begins
(after spaces) with a dash. The page's roff escapes are undone before the
search. Prints the missing options; exits 1 when there are any.
"""
import re
import sys

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")

page = open(sys.argv[1], encoding="utf-8").read()
page = page.replace("\\-", "-").replace("\\fB", "").replace("\\fI", "").replace("\\fR", "")
wanted = []
for line in sys.stdin.read().splitlines():
    if re.match(r"^\s+-", line):
        wanted += [o for o in OPTION.findall(line) if o not in wanted]
missing = [o for o in wanted
           if not re.search(r"(?<![\w-])" + re.escape(o) + r"(?![\w-])", page)]
if missing:
    print("not in " + sys.argv[1] + ": " + " ".join(missing))
sys.exit(1 if missing else 0)
