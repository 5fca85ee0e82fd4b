"""The run command, bash scripts/run.sh: builds Velbrin for Windows and
opens its dialog under Wine, in a prefix of its own under build/. With
$DISPLAY set the dialog opens there and the job waits until it is closed.
Without a display it opens on a virtual one, "Tous COM" is clicked, the
dialog is saved to build/screenshot.png and the job says what it listed.
The Wine session (display, prefix, settings, cleanup) is the end-to-end
tests' one, machinery.session.

The job process is the child subreaper of all it starts (reaper). Ctrl-C
ends it at any stage with 130 (TERM with 143, HUP with 129): the install
as setup says, a build at once, a session's start stops what it started;
then the session is stopped, which ends the dialog and what ran in it, and
what is left is ended.
"""
import contextlib
import os
import subprocess
import sys
import time

from machinery import facts, reaper, session, setup, steps, suite

USAGE = """usage: bash scripts/run.sh

Installs the Debian packages it needs (through sudo when not root), builds
the release build of Velbrin and opens its dialog under Wine, in a prefix
of its own (build/wine-prefix). With DISPLAY set, the dialog opens there and
run.sh ends when it is closed. Without, it opens on a virtual display,
"Tous COM" is clicked, and the dialog is saved to build/screenshot.png.
Ctrl-C ends it at any stage, with exit status 130."""

STATE = os.path.join(facts.TOP, "build", "run-session")
PREFIX = os.path.join(facts.TOP, "build", "wine-prefix")
SCREENSHOT = os.path.join(facts.TOP, "build", "screenshot.png")
# The virtual display's Wine desktop, which Wine puts at the top left corner
# of the display, so that the dialog's place on it is its place in the
# screenshot.
DESKTOP = "640x480"
# Bounds on hangs: the display's check, the dialog's showing.
DISPLAY_LIMIT = 30
SHOW_LIMIT = 30
# The screenshot's margin around the dialog's frame, in pixels.
MARGIN = 12


class Failed(Exception):
    """What stops the run, in one line (exit 1)."""


def architecture():
    """The project's word for the 32-bit prefix: the architecture whose
    WINEARCH is win32."""
    return next(name for name, winearch in facts.wine_architectures().items() if winearch == "win32")


def roles(top=facts.TOP):
    """The roles of project.json's package table that run.sh needs: the
    Windows builds', the release preset's toolchain and the harness's (the
    build whose toolchain file it takes; each toolchain where none does),
    and Wine's."""
    presets = facts.presets(top)
    harness = [b.toolchain for b in presets.builds if b.toolchain_file == presets.harness_toolchain_file]
    return ("windows", presets.release.toolchain, *(harness or ["toolchains"]), "wine")


def needed(top=facts.TOP):
    """The packages run.sh installs when they are missing."""
    return facts.packages(*roles(top), top=top)


def check_display(display):
    """Whether the display that DISPLAY names can be opened."""
    process = steps.start(["xdpyinfo", "-display", display], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return process.wait(timeout=DISPLAY_LIMIT) == 0
    except subprocess.TimeoutExpired:
        steps.stop(process)
        return False
    except BaseException:
        steps.stop(process)
        raise


def show(program, helper):
    """The dialog on the session's virtual desktop, shown by the session's
    program, which starts Velbrin, clicks "Tous COM" and prints the list and
    the dialog's frame: (x, y, width, height), the list. Its lines are
    kept in the state folder's show.log as they come."""
    said, frame, listed = [], None, None
    with open(os.path.join(STATE, "show.log"), "w", encoding="utf-8", errors="replace") as log, \
            session.launch(STATE, ["wine", helper, "show", program], stderr=subprocess.STDOUT) as shown:
        try:
            for line in shown.lines(timeout=SHOW_LIMIT):
                said.append(line)
                log.write(line + "\n")
                log.flush()
                if line.startswith("shown: ["):
                    listed = line[len("shown: ["):].removesuffix("]")
                if line.startswith("frame "):
                    try:
                        x, y, width, height = (int(word) for word in line.split()[1:])
                    except ValueError:
                        break
                    frame = x, y, width, height
                    break
        except TimeoutError:
            pass
    if frame is None:
        raise Failed("the dialog did not show; what the session's program said:"
                     + "".join(f"\n  {line}" for line in said))
    return frame, listed


def job():
    os.chdir(facts.TOP)
    setup.need(needed(), "run.sh")

    # Before the build, what would stop it after: a display that cannot be
    # opened, another run's session.
    display = os.environ.get("DISPLAY") or None
    if display and not check_display(display):
        raise Failed(f"cannot open the display that DISPLAY names, {display}: unset DISPLAY to have the dialog on a "
                     "virtual display (saved to build/screenshot.png), or set it to a display that is up")
    if session.in_use(STATE):
        raise Failed(f"another run.sh holds this tree's Wine session ({STATE}): close its dialog or stop it with "
                     "Ctrl-C, then run this again")

    presets = facts.presets()
    program = presets.release.program
    helper = os.path.join(presets.harness_folder, "tools", "session", "velbrin_session.exe")
    suite.build(presets.release.preset, "Velbrin")
    suite.build(presets.harness, "velbrin_session")

    # A start that fails, or that another run's lock refuses, has stopped
    # what it started itself: only a session up is this run's to stop.
    # The show's log of an earlier run goes: what it lists is this run's.
    with contextlib.suppress(FileNotFoundError):
        os.remove(os.path.join(STATE, "show.log"))
    started = True
    try:
        try:
            up = session.start(STATE, architecture(), PREFIX, helper, files=(program,), display=display,
                               desktop=None if display else DESKTOP)
        except (session.Failed, session.Refused):
            started = False
            raise
        with open(os.path.join(facts.TOP, "build", "run-session.log"), "w", encoding="utf-8") as f:
            f.write(f"{up}\n")
        if display:
            print(f"Velbrin's dialog is open on display {display}; run.sh ends when it is closed (Ctrl-C closes it "
                  "too)", flush=True)
            return session.run(STATE, ["wine", program])
        (x, y, width, height), listed = show(program, helper)
        time.sleep(1)  # the last paint reaches the X server
        crop = f"{width + 2 * MARGIN}x{height + 2 * MARGIN}+{x - MARGIN}+{y - MARGIN}"
        status = session.run(STATE, ["import", "-window", "root", "-crop", crop, "+repage", SCREENSHOT])
        if status != 0:
            raise Failed(f"import did not save the screenshot (exit status {status})")
        print(f"Velbrin's dialog opened, and a click on \"Tous COM\" listed {listed or 'no port'}.")
        print(f"Its screenshot: {SCREENSHOT}", flush=True)
        return 0
    finally:
        if started:
            session.stop(STATE)


def main(argv):
    steps.NAME = "run.sh"
    if argv and argv[0] in ("-h", "--help"):
        print(USAGE)
        return 0
    if argv:
        steps.say(f"it takes no arguments, not {argv[0]} (bash scripts/run.sh --help)")
        return 2
    # This job's lines go to its own stderr, not to a test.sh's that runs it.
    os.environ.pop("VELBRIN_PROGRESS", None)
    return reaper.job(status_of_job)


def status_of_job():
    try:
        return job()
    except setup.CannotInstall as e:
        print(e, file=sys.stderr, flush=True)  # its first words name run.sh
        return 1
    except suite.Failed as e:
        return e.code  # the build's failure, said with the end of its log
    except (Failed, session.Failed, session.Refused, facts.FactsError) as e:
        steps.say(str(e))
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
