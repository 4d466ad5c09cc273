#!/usr/bin/python3
"""Docs that cannot go stale: runs every fenced block of README.md and docs/*.md whose info
string is `sh run` against a built tree, and checks every relative link of those pages.

Each block runs in a fresh temporary folder laid out like the repository's top: a link to
each top-level entry of the source tree (docs/, scripts/, tests/, ...; examples/ is a copy, so
that a block may write beside the demo plant) and build/run, a link to the folder of the built
programs. The commands therefore read exactly as a user types them from the top of a clone
after `make run`. The block runs as `bash -e` in a process group of its own, under a timeout
(60 s unless the fence says otherwise: ```sh run timeout=120); whatever it leaves running is
ended afterwards. The port numbers of PORTS below are rewritten in the block to free ports,
so that a block never meets a plant running on the machine. A block fails on a non-zero exit
status, a job it ran in the background that failed (seen at `wait`, or at the block's end), or
its timeout; the report names the page and line of its fence and shows its output.

A block that starts a simulator gives it --log-file (never the default /zebctl/log) and
spells out --port and --monitor-port (a default port would not be rewritten); iolink and
demo-controller spell out --port. A block must end by itself: start a server in the
background, wait for `curl -sf http://localhost:7777/healthz`, do the thing, then stop it
(`touch quit` in its working folder, or kill) and `wait`.

Usage: run_doc_blocks.py SOURCE_DIR PROGRAMS_DIR [--only TEXT] [--list] [--links-only] [--keep]
Exit status 0 when every block ran and every link resolves, 1 otherwise."""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# The ports the docs use, each rewritten to a free one in every block (the same free port for
# every occurrence of a number within one block).
PORTS = (2000, 2001, 2002, 7701, 7702, 7777, 7778)
DEFAULT_TIMEOUT = 60
# Top-level entries of the source tree a block's folder does not link to.
NOT_LINKED = {".git", "build"}
# Copied rather than linked: small, and blocks may write there (run the demo controller from
# examples/demo, say).
COPIED = {"examples"}
OUTPUT_SHOWN = 150  # last lines of a failed block's output

# Read by the block's bash before the block (BASH_ENV, so the block's line numbers stay its
# own): a job in the background that failed fails the block too, at `wait` (which, without
# arguments, waits for each job and returns the first failure) or at the block's end (a job
# that has ended by then). Jobs still running at the end are ended by the runner.
HARNESS = r"""
__doc_block_job_failed() {
  echo "doc block: a job in the background (pid $1) ended with exit status $2" >&2
}
wait() {
  if [ $# -gt 0 ]; then builtin wait "$@"; return; fi
  local pid s status=0
  for pid in $(jobs -p); do
    builtin wait "$pid" || { s=$?; __doc_block_job_failed "$pid" "$s"; [ $status -ne 0 ] || status=$s; }
  done
  return $status
}
__doc_block_end() {
  local status=$? pid s
  [ $status -eq 0 ] || return
  for pid in $(jobs -p); do
    kill -0 "$pid" 2>/dev/null && continue
    builtin wait "$pid" || { s=$?; __doc_block_job_failed "$pid" "$s"; exit $s; }
  done
}
trap __doc_block_end EXIT
"""


class Block:
    def __init__(self, path, line, info, text):
        self.path, self.line, self.info, self.text = path, line, info, text
        words = info.split()
        self.timeout = DEFAULT_TIMEOUT
        for w in words[2:]:
            if w.startswith("timeout="):
                self.timeout = float(w[len("timeout="):])

    def where(self, src):
        return "%s:%d" % (os.path.relpath(self.path, src), self.line)


def pages(src):
    docs = os.path.join(src, "docs")
    return [os.path.join(src, "README.md")] + sorted(
        os.path.join(docs, f) for f in os.listdir(docs) if f.endswith(".md"))


FENCE = re.compile(r"^(`{3,}|~{3,})(.*)$")


def fenced(path):
    """Every fenced block of a page: (line of its opening fence, info string, text)."""
    out = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        # Fences inside list items stand indented: their lines lose that indent.
        indent = len(lines[i]) - len(lines[i].lstrip(" "))
        m = FENCE.match(lines[i][indent:])
        if not m or (m.group(1)[0] == "`" and "`" in m.group(2)):
            i += 1
            continue
        fence, info = m.group(1), m.group(2).strip()
        start, body = i + 1, []
        i += 1
        while i < len(lines):
            close = lines[i].strip()
            if close.startswith(fence[0] * len(fence)) and close.strip(fence[0]) == "":
                break
            line = lines[i]
            body.append(line[indent:] if line[:indent].strip() == "" else line.lstrip())
            i += 1
        out.append((start, info, "\n".join(body) + "\n"))
        i += 1
    return out


def run_blocks(src):
    found = []
    for page in pages(src):
        for line, info, text in fenced(page):
            words = info.split()
            if len(words) >= 2 and words[0] == "sh" and words[1] == "run":
                found.append(Block(page, line, info, text))
    return found


def logical_lines(text):
    return text.replace("\\\n", " ").split("\n")


def lint(block):
    """What would make a block touch the machine beyond its folder."""
    problems = []
    for line in logical_lines(block.text):
        code = line.split("#", 1)[0] if not line.lstrip().startswith("#") else ""
        if re.search(r"(^|[\s/(;&|])simulator(\s|$)", code) and "build/run/simulator" not in code:
            problems.append("runs `simulator` other than as build/run/simulator: %s" % line.strip())
        if re.search(r"build/run/simulator\b", code) and not re.search(
                r"--(check|help|version)\b", code):
            for option in ("--log-file", "--port", "--monitor-port"):
                if option not in code:
                    problems.append("a simulator without %s: %s" % (option, line.strip()))
        for program in ("iolink", "demo-controller"):
            if re.search(r"build/run/%s\b" % program, code) and "--port" not in code \
                    and "--help" not in code:
                problems.append("%s without --port: %s" % (program, line.strip()))
    return problems


def free_ports(count):
    """`count` ports free for both TCP and UDP, all different."""
    family, anywhere = socket.AF_INET6, "::"  # the simulator binds dual-stack sockets
    if not socket.has_ipv6:
        family, anywhere = socket.AF_INET, "0.0.0.0"
    held, ports = [], []
    try:
        while len(ports) < count:
            tcp = socket.socket(family, socket.SOCK_STREAM)
            tcp.bind((anywhere, 0))
            port = tcp.getsockname()[1]
            udp = socket.socket(family, socket.SOCK_DGRAM)
            try:
                udp.bind((anywhere, port))
            except OSError:
                tcp.close()
                udp.close()
                continue
            held += [tcp, udp]
            ports.append(port)
        return ports
    finally:
        for s in held:
            s.close()


def rewrite_ports(text):
    mapping = dict(zip(PORTS, free_ports(len(PORTS))))
    pattern = re.compile(r"(?<![\w.])(%s)(?![\w])" % "|".join(str(p) for p in PORTS))
    return pattern.sub(lambda m: str(mapping[int(m.group(1))]), text), mapping


def lay_out(src, programs, root):
    repo = os.path.join(root, "repo")
    os.makedirs(os.path.join(repo, "build"))
    for entry in sorted(os.listdir(src)):
        if entry in NOT_LINKED:
            continue
        if entry in COPIED:
            shutil.copytree(os.path.join(src, entry), os.path.join(repo, entry), symlinks=True)
        else:
            os.symlink(os.path.join(src, entry), os.path.join(repo, entry))
    os.symlink(programs, os.path.join(repo, "build", "run"))
    return repo


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def end_group(pgid, grace=5.0):
    """Ends every process left in the group: SIGTERM, then SIGKILL after `grace` seconds.
    Returns whether anything was left."""
    if not group_alive(pgid):
        return False
    try:
        os.killpg(pgid, signal.SIGTERM)
    except ProcessLookupError:
        return False
    end = time.monotonic() + grace
    while group_alive(pgid) and time.monotonic() < end:
        time.sleep(0.1)
    if group_alive(pgid):
        try:
            os.killpg(pgid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        end = time.monotonic() + 5
        while group_alive(pgid) and time.monotonic() < end:
            time.sleep(0.1)
    return True


def run_block(block, src, programs, keep):
    """Runs one block; returns (ok, what happened, output, the text as run)."""
    root = tempfile.mkdtemp(prefix="doc-block-")
    try:
        repo = lay_out(src, programs, root)
        text, _ = rewrite_ports(block.text)
        script = os.path.join(root, "block.sh")
        with open(script, "w") as f:
            f.write(text)
        harness = os.path.join(root, "harness.sh")
        with open(harness, "w") as f:
            f.write(HARNESS)
        output = os.path.join(root, "output")
        env = dict(os.environ, TMPDIR=root, BASH_ENV=harness)
        env.pop("PLANT_TEST_PORT", None)
        started = time.monotonic()
        with open(output, "wb") as out:
            # Output to a file, not a pipe: a server left in the background would hold a pipe
            # open past the block's end.
            proc = subprocess.Popen(["bash", "-e", script], cwd=repo, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT, env=env,
                                    start_new_session=True)
            try:
                status = proc.wait(timeout=block.timeout)
                timed_out = False
            except subprocess.TimeoutExpired:
                timed_out = True
                end_group(proc.pid)
                status = proc.wait()
        left = end_group(proc.pid)
        seconds = time.monotonic() - started
        with open(output, encoding="utf-8", errors="replace") as f:
            shown = f.read()
        if timed_out:
            return False, "timed out after %.0f s" % block.timeout, shown, text
        what = "exit status %d after %.1f s" % (status, seconds)
        if left:
            what += "; processes left running were ended"
        return status == 0, what, shown, text
    finally:
        if keep:
            print("  kept:", root)
        else:
            shutil.rmtree(root, ignore_errors=True)


# --- links ---------------------------------------------------------------------------------

LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+\"[^\"]*\")?\s*$", re.M)


def prose(path):
    """A page without its fenced blocks and code spans, lines kept in place."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    fences = set()
    for start, _, text in fenced(path):
        fences.update(range(start - 1, start + text.count("\n") + 1))
    kept = ["" if i in fences else line for i, line in enumerate(lines)]
    return "\n".join(re.sub(r"(`+)(?:(?!\1).)+?\1", "", line) for line in kept)


def slug(heading):
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's text
    text = text.replace("`", "").strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    seen, out = {}, set()
    for line in prose(path).split("\n"):
        m = re.match(r"^\s{0,3}#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        s = slug(m.group(1))
        n = seen.get(s, 0)
        seen[s] = n + 1
        out.add(s if n == 0 else "%s-%d" % (s, n))
    return out


def check_links(src):
    problems = []
    for page in pages(src):
        text = prose(page)
        for m in list(LINK.finditer(text)) + list(REFERENCE.finditer(text)):
            target = m.group(1)
            if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                continue  # http:, https:, mailto:
            line = text.count("\n", 0, m.start()) + 1
            where = "%s:%d" % (os.path.relpath(page, src), line)
            name, _, anchor = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(page), name)) if name else page
            if not os.path.exists(dest):
                problems.append("%s: %s: no such file" % (where, target))
                continue
            if anchor and dest.endswith(".md") and anchor not in anchors(dest):
                problems.append("%s: %s: no heading '%s' in %s"
                                % (where, target, anchor, os.path.relpath(dest, src)))
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("source_dir")
    ap.add_argument("programs_dir")
    ap.add_argument("--only", help="run only the blocks whose PAGE:LINE contains this text")
    ap.add_argument("--list", action="store_true", help="list the blocks and exit")
    ap.add_argument("--links-only", action="store_true", help="check the links alone")
    ap.add_argument("--keep", action="store_true", help="keep each block's folder")
    args = ap.parse_args()
    src = os.path.abspath(args.source_dir)
    programs = os.path.abspath(args.programs_dir)

    failed = 0
    problems = check_links(src)
    for p in problems:
        print("BROKEN LINK", p)
    failed += len(problems)
    print("links: %d pages checked, %d broken" % (len(pages(src)), len(problems)), flush=True)
    if args.links_only:
        return 1 if failed else 0
    if not os.path.exists(os.path.join(programs, "simulator")):
        print("no simulator in %s: build the programs first" % programs)
        return 1

    blocks = [b for b in run_blocks(src) if not args.only or args.only in b.where(src)]
    if args.list:
        for b in blocks:
            print("%s  (timeout %g s)" % (b.where(src), b.timeout))
        return 0
    passed = 0
    for b in blocks:
        where = b.where(src)
        bad = lint(b)
        if bad:
            failed += 1
            print("FAILED %s: the block would reach beyond its folder:" % where)
            for p in bad:
                print("  " + p)
            continue
        print("run %s (timeout %g s)" % (where, b.timeout), flush=True)
        ok, what, output, text = run_block(b, src, programs, args.keep)
        if ok:
            passed += 1
            print("  ok: %s" % what, flush=True)
            continue
        failed += 1
        lines = output.rstrip("\n").split("\n")
        print("FAILED %s: %s" % (where, what))
        print("  the block as run (ports rewritten):")
        print("".join("    | %s\n" % l for l in text.rstrip("\n").split("\n")), end="")
        print("  its output%s:" % ("" if len(lines) <= OUTPUT_SHOWN
                                   else " (the last %d lines)" % OUTPUT_SHOWN))
        print("".join("    > %s\n" % l for l in lines[-OUTPUT_SHOWN:]), end="", flush=True)
    print("doc blocks: %d passed, %d failed" % (passed, failed - len(problems)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
