#!/usr/bin/env python3
"""Runs the command blocks of one documentation page as a user would.

The page is read as a script: its fenced blocks, in order, in one fresh
temporary folder that stands for the repository's: it holds a copy of its
scenarios/ and examples/, and build/default, the build under test (the
folder above --bin-dir), with the built cpchsim first on PATH.

A block's notes for this test sit in an HTML comment on the line just
before its opening fence, `<!-- doc-test: NOTES -->`, which neither the
rendered page nor the fence shows; the fence itself names only the
language.

- A ```sh (or bash, python) block is run; it must end with status 0, or with
  the status its notes give as `status=N`.
- A ```text block noted `output` is the standard output of the block before
  it, compared line by line (wall-clock figures by their labels only); one
  noted `stderr` is its standard error.
- A block noted `file=NAME` (any language) is written as NAME first.
- A command block noted `not run here: REASON` is left out; the reason must
  be given. One that calls mpirun, or noted `needs=mpi` (it uses what an
  mpirun block made), runs only with --with-mpi.

Exit status: 0 every block ran as written; 1 a block failed or a page breaks
these rules.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

COMMAND_LANGUAGES = {"sh", "bash", "console", "python"}
NOT_RUN = re.compile(r"not run here: *(.*)$")
NOTES = re.compile(r"^ *<!-- doc-test: (.*?) *-->$")
# Figures that differ from run to run: the line's label is compared, not its value.
WALL_CLOCK_LABELS = ("wall time", "events per second")
BLOCK_SECONDS = 300


@dataclass
class Block:
    line: int  # of the opening fence, from 1
    language: str
    info: str  # the opening line after the language
    text: str
    options: dict = field(default_factory=dict)
    fault: str = ""  # how the block breaks the page's conventions


def blocks_of(page: str):
    """The fenced blocks of a markdown page, indented ones (in lists) too."""
    blocks = []
    lines = page.split("\n")
    i = 0
    while i < len(lines):
        opening = re.match(r"^( *)(`{3,})(.*)$", lines[i])
        # An info string holds no backtick: such a line is inline code, not a fence.
        if not opening or "`" in opening.group(3):
            i += 1
            continue
        indent, fence, info = len(opening.group(1)), opening.group(2), opening.group(3).strip()
        body = []
        j = i + 1
        while j < len(lines) and not re.match(r"^ *" + fence + r"\s*$", lines[j]):
            body.append(lines[j][indent:] if lines[j][:indent].strip() == "" else lines[j])
            j += 1
        language, _, rest = info.partition(" ")
        notes = NOTES.match(lines[i - 1]) if i > 0 else None
        block = Block(i + 1, language, notes.group(1) if notes else "", "\n".join(body) + "\n")
        if rest.strip():
            block.fault = f"the fence says \"{rest.strip()}\"; notes go in <!-- doc-test: ... --> before it"
        for word in re.sub(NOT_RUN, "", block.info).split():
            key, _, value = word.partition("=")
            block.options[key] = value
        blocks.append(block)
        i = j + 1
    return blocks


def stray_notes(page: str):
    """Line numbers of doc-test comments that stand before no fence, and so note nothing."""
    lines = page.split("\n")
    return [number for number, line in enumerate(lines, start=1)
            if NOTES.match(line) and not (number < len(lines) and re.match(r"^ *`{3,}", lines[number]))]


def label_of(line: str) -> str:
    stripped = line.strip()
    return re.split(r"\s{2,}", stripped)[0] if stripped else ""


def compare_output(expected: str, printed: str):
    """The first difference as a message, or None."""
    want, got = expected.rstrip("\n").split("\n"), printed.rstrip("\n").split("\n")
    for number, (a, b) in enumerate(zip(want, got), start=1):
        if label_of(a) in WALL_CLOCK_LABELS:
            if label_of(a) != label_of(b):
                return f"line {number}: the page shows\n  {a}\nthe command printed\n  {b}"
        elif a != b:
            return f"line {number}: the page shows\n  {a}\nthe command printed\n  {b}"
    if len(want) != len(got):
        return f"the page shows {len(want)} lines, the command printed {len(got)}:\n{printed}"
    return None


def environment(bin_dir: Path, home: Path, cxx: str):
    env = dict(os.environ)
    # A model built outside the tree is compiled as the build under test was.
    if cxx:
        env["CXX"] = cxx
    env["PATH"] = f"{bin_dir}{os.pathsep}{env.get('PATH', '')}"
    env["HOME"] = str(home)
    env.pop("CPCHSIM_MODEL_PATH", None)
    # mpirun as the page writes it, on a machine where the tests may run as
    # root and with fewer cores than the page's ranks.
    env["OMPI_ALLOW_RUN_AS_ROOT"] = "1"
    env["OMPI_ALLOW_RUN_AS_ROOT_CONFIRM"] = "1"
    env["OMPI_MCA_rmaps_base_oversubscribe"] = "1"
    return env


def run_block(block: Block, folder: Path, env) -> subprocess.CompletedProcess:
    if block.language == "python":
        command = [sys.executable, "-c", block.text]
    else:
        command = ["bash", "-e", "-u", "-o", "pipefail", "-c", block.text]
    return subprocess.run(command, cwd=folder, env=env, capture_output=True, text=True,
                          timeout=BLOCK_SECONDS)


def check_page(page_path: Path, source_dir: Path, bin_dir: Path, with_mpi: bool, cxx: str) -> list:
    page = page_path.read_text()
    blocks = blocks_of(page)
    name = page_path.relative_to(source_dir)
    faults = [f"{name}:{line}: a doc-test comment must stand on the line just before a fence"
              for line in stray_notes(page)]
    with tempfile.TemporaryDirectory(prefix="cpchsim-docs-") as temp:
        folder = Path(temp) / "work"
        shutil.copytree(source_dir / "scenarios", folder / "scenarios")
        shutil.copytree(source_dir / "examples", folder / "examples")
        (folder / "build").mkdir()
        (folder / "build" / "default").symlink_to(bin_dir.parent, target_is_directory=True)
        env = environment(bin_dir, Path(temp), cxx)
        last_run = None
        for block in blocks:
            where = f"{name}:{block.line}"
            if block.fault:
                faults.append(f"{where}: {block.fault}")
                continue
            if "file" in block.options:
                (folder / block.options["file"]).write_text(block.text)
                continue
            if block.language == "text" and ("output" in block.options or "stderr" in block.options):
                if last_run is None:
                    faults.append(f"{where}: an output block with no command run before it")
                    continue
                printed = last_run.stdout if "output" in block.options else last_run.stderr
                if (difference := compare_output(block.text, printed)) is not None:
                    faults.append(f"{where}: the output differs; {difference}")
                continue
            if block.language not in COMMAND_LANGUAGES:
                continue
            not_run = NOT_RUN.search(block.info)
            if not_run:
                if not not_run.group(1).strip():
                    faults.append(f"{where}: a block not run here must say why")
                print(f"{where}: not run here ({not_run.group(1).strip()})")
                last_run = None
                continue
            if ("mpirun" in block.text or block.options.get("needs") == "mpi") and not with_mpi:
                print(f"{where}: not run (mpirun is left to builds with MPI and without sanitizers)")
                last_run = None
                continue
            print(f"{where}: running\n" + "".join(f"    {line}\n" for line in block.text.splitlines()))
            expected_status = int(block.options.get("status", "0"))
            try:
                last_run = run_block(block, folder, env)
            except subprocess.TimeoutExpired:
                faults.append(f"{where}: still running after {BLOCK_SECONDS} s")
                last_run = None
                continue
            if last_run.returncode != expected_status:
                faults.append(f"{where}: exit status {last_run.returncode}, not {expected_status}\n"
                              f"standard output:\n{last_run.stdout}\nstandard error:\n{last_run.stderr}")
    return faults


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source-dir", type=Path, required=True)
    parser.add_argument("--bin-dir", type=Path, required=True, help="the folder of the built cpchsim")
    parser.add_argument("--with-mpi", action="store_true", help="run the blocks that call mpirun")
    parser.add_argument("--cxx", default="", help="the C++ compiler of the build under test")
    parser.add_argument("page", type=Path)
    args = parser.parse_args()
    faults = check_page(args.page.resolve(), args.source_dir.resolve(), args.bin_dir.resolve(), args.with_mpi,
                         args.cxx)
    for fault in faults:
        print(f"FAULT {fault}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
