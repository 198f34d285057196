"""What the browser tests share: finding Debian's Chromium, starting it
headless as a user's machine would (no sandbox only as root), running it with
a time limit, and reading the page's problems out of its log."""
import os
import shutil
import subprocess
import sys

SKIP = 77


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def find_browser():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def browser_or_skip():
    """The browser's path; None when there is none and the test is skipped
    (outside CI, whose CI variable makes a missing browser a failure)."""
    browser = find_browser()
    if browser is None:
        if os.environ.get("CI"):
            fail("no chromium on PATH in CI: tools/install-deps.sh installs it")
        print("skipped: no chromium on PATH")
    return browser


def browser_command(browser, profile, *extra):
    command = [browser, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0"]
    if os.geteuid() == 0:
        command.append("--no-sandbox")  # the sandbox cannot start as root
    return command + list(extra)


def run_browser(command, what, seconds):
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=seconds)
    except subprocess.TimeoutExpired:
        fail(f"the browser did not finish {what} within {seconds} s")
    if done.returncode != 0:
        fail(f"the browser failed {what} (exit status {done.returncode}):\n{done.stderr[-3000:]}")
    return done


def page_problems(log):
    """Console messages of the page and failed or refused loads in the
    browser's log (the browser's own complaints, about D-Bus and the like,
    are not the page's)."""
    problems = []
    for line in log.splitlines():
        failed_load = "file://" in line and ("Failed to load" in line or "net::ERR_" in line
                                             or "Not allowed to load" in line)
        if ":CONSOLE" in line or failed_load or "Refused to" in line:
            problems.append(line)
    return problems
