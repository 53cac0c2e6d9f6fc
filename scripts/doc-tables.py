#!/usr/bin/env python3
"""Writes or checks the tables that the docs copy from the tools' --help.

The settings (the library's one table of them) and the exit codes of the
three tools are written once in the sources; --help shows them, the man
pages are made from --help, and this script puts the same rows into the
marked blocks of README.md and docs/:

    <!-- generated: NAME (scripts/doc-tables.py) -->
    ...
    <!-- end: NAME -->

    doc-tables.py --build DIR            rewrite the blocks
    doc-tables.py --build DIR --check    exit 1 when a block differs
"""
import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

SOURCE = pathlib.Path(__file__).resolve().parent.parent
TOOLS = {"zri-client": "tools/client/zri-client", "zri-gateway": "tools/gateway/zri-gateway",
         "zri-log": "tools/logdump/zri-log"}
FILES = ["README.md", "docs/settings.md", "docs/client.md", "docs/gateway.md", "docs/log-file.md"]
BLOCK = re.compile(r"(<!-- generated: ([\w -]+?) \(scripts/doc-tables\.py\) -->\n)(.*?)(<!-- end: \2 -->)", re.S)


def help_text(build, tool):
    with tempfile.TemporaryDirectory() as logs:  # the library logs where its host runs
        r = subprocess.run([os.path.join(build, TOOLS[tool]), "--help"], capture_output=True, text=True,
                           timeout=60, env=dict(os.environ, LogDir=logs), check=True)
    return r.stdout


def section(text, title):
    """The lines of a --help section, from its title line to the next blank line."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(title))
    end = next((i for i in range(start + 1, len(lines)) if not lines[i].strip()), len(lines))
    return lines[start + 1:end]


def exit_codes(text):
    rows = [re.match(r"^\s+(\d+)\s+(.*)$", line).groups() for line in section(text, "Exit codes:")]
    return "| Exit code | Meaning |\n|---|---|\n" + "".join(f"| {code} | {meaning} |\n" for code, meaning in rows)


def settings(text):
    lines = [line for line in section(text, "Settings,") if line.startswith("  ")]
    out = "| Key | Values | Default | Use |\n|---|---|---|---|\n"
    for head, use in zip(lines[0::2], lines[1::2]):
        key, rest = re.match(r"^\s+(\S+)\s+(.*):$", head).groups()
        values, default = rest.split("; default ", 1)
        out += f"| `{key}` | {values} | {default} | {use.strip()} |\n"
    return out


def blocks(build):
    helps = {tool: help_text(build, tool) for tool in TOOLS}
    made = {"settings": settings(helps["zri-client"]), "zri-client --help": "```\n" + helps["zri-client"] + "```\n"}
    for tool in TOOLS:
        made[f"{tool} exit codes"] = exit_codes(helps[tool])
    return made


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="build folder with the tools")
    parser.add_argument("--check", action="store_true", help="only check the blocks")
    parser.add_argument("--source", default=str(SOURCE), help="source tree whose docs are written or checked")
    args = parser.parse_args()
    made = blocks(args.build)
    stale = []
    for name in FILES:
        path = pathlib.Path(args.source) / name
        text = path.read_text(encoding="utf-8")
        found = set()

        def replace(m):
            if m.group(2) not in made:
                raise SystemExit(f"{name}: unknown block {m.group(2)!r}")
            found.add(m.group(2))
            if m.group(3) != made[m.group(2)]:
                stale.append(f"{name}: {m.group(2)}")
            return m.group(1) + made[m.group(2)] + m.group(4)

        new = BLOCK.sub(replace, text)
        if not found:
            stale.append(f"{name}: no generated block")
        if not args.check and new != text:
            path.write_text(new, encoding="utf-8")
    if args.check and stale:
        print("not current (run scripts/doc-tables.py --build DIR): " + "; ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
