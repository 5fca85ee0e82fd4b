""""Tous COM" against the serial-port map as Wine's mount manager fills it
when its server starts, from the port table HKLM\\Software\\Wine\\Ports: the
path real ports take. Nothing is written into the map itself.

    system_map.py <state dir> <driver.exe> <Velbrin.exe> <scenario>

The scenario (scenarios.txt's system_map registration) gets the map's
names. Run by Debian's python3 with the tree's top on PYTHONPATH: the
session is machinery.session's, called in-process.
"""
import os
import pty
import subprocess
import sys
import time

from machinery import session, steps

PORTS = "HKLM\\Software\\Wine\\Ports"
# The mount manager fills the map a moment after the server has started.
MAP_TRIES = 50
MAP_PAUSE = 0.2
OUTPUT_LIMIT = 60


def serial_map(state, driver):
    """The map as another client reads it, in its enumeration order."""
    with session.launch(state, ["wine", driver, "serial_map"]) as reader:
        names = [line for line in reader.lines(OUTPUT_LIMIT) if line]
        reader.wait(OUTPUT_LIMIT)
    return names


def main(state, driver, program, scenario):
    # Two pseudo-terminals, held open by this process while the server
    # starts: Wine maps a port only to a device that exists. They close
    # with it, however it ends.
    ends = [pty.openpty() for _ in range(2)]
    pty7, pty12 = (os.ttyname(secondary) for _, secondary in ends)
    print(f"COM7 = {pty7}, COM12 = {pty12}", flush=True)
    try:
        for name, device in (("COM7", pty7), ("COM12", pty12)):
            status = session.run(state, ["wine", "reg", "add", PORTS, "/v", name, "/d", device, "/f"],
                                 stdout=subprocess.DEVNULL)
            if status != 0:
                print(f"FAIL: wine reg add {PORTS} {name} exited with {status}")
                return 1
        session.restart(state)
        for _ in range(MAP_TRIES):
            names = serial_map(state, driver)
            if "COM7" in names and "COM12" in names:
                break
            time.sleep(MAP_PAUSE)
        else:
            print(f"FAIL: the mount manager did not map COM7 and COM12; the map holds: {' '.join(names)}")
            return 1
        print(f"the map holds: {' '.join(names)}", flush=True)
        return session.run(state, ["wine", driver, scenario, program, *names])
    finally:
        for name in ("COM7", "COM12"):
            session.run(state, ["wine", "reg", "delete", PORTS, "/v", name, "/f"], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        print("usage: system_map.py <state dir> <driver.exe> <Velbrin.exe> <scenario>", file=sys.stderr)
        sys.exit(2)
    steps.catch_signals()
    try:
        sys.exit(main(*sys.argv[1:]))
    except (session.Failed, TimeoutError) as e:
        print(f"FAIL: {e or 'the session did not answer in time'}")
        sys.exit(1)
    except steps.Interrupted as e:
        sys.exit(e.code)
    except KeyboardInterrupt:
        sys.exit(130)
