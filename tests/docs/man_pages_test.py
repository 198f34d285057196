#!/usr/bin/env python3
"""The built man pages: every page renders without a warning, the command
pages have EXAMPLES, FILES and SEE ALSO, and the file-format pages teach
their files.

  man_pages_test.py MAN_DIR

Exit status: 0 every page is as it should be; 1 a fault, printed.
"""

import subprocess
import sys
from pathlib import Path

# What a page of the file formats must teach: a table of the file and a key of it.
FORMAT_PAGES = {
    "cpchsim-scenario.5": ["[[process]]", "model_dirs", "[[connection]]"],
    "cpchsim-study.5": ["[study]", "replications", "[study.vary]", "[study.precision]"],
}
# Pages with nothing to list under FILES or EXAMPLES.
WITHOUT_FILES = {"cpchsim-help.1"}
WITHOUT_EXAMPLES = {"cpchsim-help.1"}


def rendered(page: Path):
    done = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-P-c", "-P-b", "-P-u", str(page)],
                          capture_output=True, text=True)
    return done.stdout, done.stderr


def faults_of(page: Path) -> list:
    text, warnings = rendered(page)
    faults = [f"{page.name}: groff says: {warnings.strip()}"] if warnings.strip() else []
    headings = {line.strip() for line in text.splitlines() if line and not line[0].isspace()}
    wanted = ["NAME", "SEE ALSO"]
    if page.suffix == ".1":
        wanted += ["SYNOPSIS"] + (["FILES"] if page.name not in WITHOUT_FILES else [])
        wanted += ["EXAMPLES"] if page.name not in WITHOUT_EXAMPLES else []
    faults += [f"{page.name}: no {heading} section" for heading in wanted if heading not in headings]
    faults += [f"{page.name}: does not show {word}" for word in FORMAT_PAGES.get(page.name, []) if word not in text]
    return faults


def main() -> int:
    man_dir = Path(sys.argv[1])
    pages = sorted(man_dir.glob("man*/*.[15]"))
    faults = [f"no {name} in {man_dir}/man5" for name in FORMAT_PAGES if not (man_dir / "man5" / name).exists()]
    if not (man_dir / "man1" / "cpchsim.1").exists():
        faults.append(f"no cpchsim.1 in {man_dir}/man1")
    for page in pages:
        faults += faults_of(page)
    for fault in faults:
        print(f"FAULT {fault}")
    print(f"{len(pages)} pages read")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
