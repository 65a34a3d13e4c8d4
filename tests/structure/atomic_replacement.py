#!/usr/bin/env python3
"""Every atomic replacement goes through support::replace_atomically.

A file of src/ that renames a file (rename, renameat, std::rename,
std::filesystem::rename) fails, except support/files.cpp, where the one
replacement lives, and the moves named in MOVES, which place something other
than a file's new bytes (each with why). Comments are not read.

Before the tree is read, a small tree written here with a stray rename must
give exactly that fault, so a check that no longer finds anything fails too.

    atomic_replacement.py --src SRC
"""
import argparse
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
RENAME = re.compile(r"(?<![\w.>])(?:::|std::|fs::|std::filesystem::)?rename(?:at2?)?\s*\(")
HOME = "support/files.cpp"
MOVES = {
    # An installed tree's files and their backups moved into place and back.
    "platform/shell/updater.cpp",
    # A shared ring published once its mapping is initialised; no bytes to write.
    "platform/simhal/stream_ring.cpp",
    # A build step's generated source in the build tree, not a stored file.
    "app_context/embed/embed_assets.cpp",
}


def code_lines(text):
    """The lines of a C++ file with comments and string literals blanked."""
    out = re.sub(
        r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"',
        lambda m: re.sub(r"[^\n]", " ", m.group(0)),
        text,
        flags=re.S,
    )
    return out.split("\n")


def faults(src):
    found = []
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            if rel == HOME or rel in MOVES:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for number, line in enumerate(code_lines(text), 1):
                if RENAME.search(line):
                    original = text.split("\n")[number - 1].strip()
                    found.append(f"src/{rel}:{number}: {original}: a replacement outside support::replace_atomically")
    return found


def check_the_check():
    files = {
        "support/files.cpp": "int f() { return ::rename(a, b); }\n",
        "store/write.cpp": "void g() {\n  // rename(a, b) in a comment\n  std::filesystem::rename(tmp, path);\n}\n",
        "store/other.cpp": 'void h() { log("rename(x)"); s.renamed(1); my_rename(2); }\n',
        "platform/shell/updater.cpp": "void u() { fs::rename(a, b); }\n",
    }
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        got = faults(root)
    want = [
        "src/store/write.cpp:3: std::filesystem::rename(tmp, path);: a replacement outside support::replace_atomically"
    ]
    if got != want:
        print("atomic replacement: the check itself is broken; on its own small tree it found:", file=sys.stderr)
        for line in got:
            print("  " + line, file=sys.stderr)
        return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--src", required=True)
    args = parser.parse_args()
    if not check_the_check():
        return 1
    found = faults(args.src)
    for line in found:
        print(line, file=sys.stderr)
    if found:
        print(f"atomic replacement: {len(found)} rename(s) outside {HOME}", file=sys.stderr)
        return 1
    print(f"atomic replacement: every replacement goes through {HOME}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
