#!/usr/bin/env python3
"""Lists every function longer than a limit (default 120 lines) in the C++
files of the given folders (default: app, host, Src), counted from the first
line of its head to its closing brace; exits 1 when there is any.

  scripts/check-function-length.py [--max=N] [FOLDER ...]

Comments, strings and preprocessor lines are blanked before the braces are
matched, so a brace in a comment or a string counts for nothing; lambdas and
blocks count as part of the function around them.
"""
import os, re, sys

def strip(text):
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i); j = n if j < 0 else j
            out.append(" " * (j - i)); i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2); j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j])); i = j
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end])); i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1:j]) + c); i = j + 1
        elif c == "#" and (i == 0 or text[text.rfind("\n", 0, i) + 1:i].strip() == ""):
            j = i
            while True:
                j = text.find("\n", j); j = n if j < 0 else j
                if text[j - 1] == "\\": j += 1; continue
                break
            out.append(" " * (j - i)); i = j
        else:
            out.append(c); i += 1
    return "".join(out)

def functions(path):
    text = strip(open(path, encoding="utf-8", errors="replace").read())
    stack, head_start, found = [], 0, []
    for i, c in enumerate(text):
        if c in ";":
            head_start = i + 1
        elif c == "{":
            head = text[head_start:i]
            inside_fn = any(k == "fn" for k, _, _ in stack)
            h = head.strip()
            if inside_fn:
                kind = "inner"
            elif re.match(r"^(namespace|extern)\b", h) or re.search(r"\bnamespace\b", h):
                kind = "ns"
            elif re.search(r"\b(class|struct|union|enum)\b", h) and "(" not in h.split("{")[0].split(":")[0]:
                kind = "class"
            elif "(" in h and not re.search(r"=\s*$", h) and not h.endswith(","):
                kind = "fn"
            else:
                kind = "other"
            # Skip leading whitespace for the head's line.
            s = head_start + (len(head) - len(head.lstrip()))
            stack.append((kind, s, h))
            head_start = i + 1
        elif c == "}":
            if stack:
                kind, s, h = stack.pop()
                if kind == "fn":
                    a = text.count("\n", 0, s) + 1
                    b = text.count("\n", 0, i) + 1
                    name = re.sub(r"\s+", " ", h.split("(")[0]).strip().split(" ")[-1]
                    found.append((b - a + 1, a, name))
            head_start = i + 1
        elif c == ":" and text[i - 1] != ":" and text[i + 1:i + 2] != ":":
            h = text[head_start:i].strip()
            if h in ("public", "private", "protected"):
                head_start = i + 1
    return found

limit = 120
args = sys.argv[1:]
if args and args[0].startswith("--max="):
    limit = int(args.pop(0)[6:])
here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
args = args or [os.path.join(here, f) for f in ("app", "host", "Src")]
bad = 0
for root in args:
    for d, _, names in os.walk(root):
        for name in sorted(names):
            if re.search(r"\.(h|hpp|cpp|cc)$", name):
                p = os.path.join(d, name)
                for length, line, fn in functions(p):
                    if length > limit:
                        print(f"{p}:{line}: {fn} {length} lines"); bad += 1
if bad:
    print("%d function(s) over %d lines" % (bad, limit))
sys.exit(1 if bad else 0)
