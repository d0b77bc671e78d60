#!/usr/bin/env python3
# The instructions one receiver spends per command, counted by callgrind, so
# that two receivers can be compared without the host's noise: one private
# dbus-daemon, a raw libdbus sender (module 0) sending COUNT data commands
# GAP_US apart, and the receiver (module 1, role "zelev", "zel" or "raw")
# under callgrind with its instrumentation switched on once it has joined the
# bus, so that only the exchange is counted. Prints the receiver's report and
# the program total per command; callgrind_annotate reads OUT.
#
#   bench/bus/bus_callgrind.py BUILD_DIR ROLE COUNT GAP_US OUT
#   e.g. bench/bus/bus_callgrind.py build/bb zelev 2000 2000 /tmp/zelev.cg
import os
import re
import subprocess
import sys
import tempfile


def role_process(argv, env, stdin=None):
    # Roles report on descriptor 3, one line at a time.
    rd, wr = os.pipe()
    proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                            preexec_fn=lambda: os.dup2(wr, 3), close_fds=False)
    os.close(wr)
    return proc, os.fdopen(rd)


def main():
    if len(sys.argv) != 6:
        sys.exit("usage: bus_callgrind.py BUILD_DIR zelev|zel|raw COUNT GAP_US OUT")
    build, role, count, gap, out = sys.argv[1:]
    bench = os.path.join(build, "bench", "bus")
    work = tempfile.mkdtemp(prefix="zel_bus_callgrind.")
    root = os.path.join(work, "root")
    os.makedirs(os.path.join(root, "tmp"))
    os.makedirs(os.path.join(root, "etc", "zel"))
    with open(os.path.join(root, "tmp", "booting_state"), "w") as f:
        f.write("done")
    with open(os.path.join(root, "etc", "zel", "zel.cfg"), "w") as f:
        f.write("Global: { ServerMode = 2; Log: { LogToFile = false; LogToUDPServer: { Enable = false; }; }; "
                "Bus: { EventDriven = %s; }; };\n" % ("true" if role == "zelev" else "false"))
    rd, wr = os.pipe()
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=%d" % wr,
                               "--address=unix:path=" + os.path.join(work, "bus")], pass_fds=(wr,))
    os.close(wr)
    address = os.read(rd, 512).decode().split("\n")[0]
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
    program = "bus_role_zel" if role.startswith("zel") else "bus_role_raw"
    recv_args = [os.path.join(bench, program), "--role", role, "--as", "recv", "--id", "1", "--target", "-1",
                 "--mode", "flood", "--count", count]
    if program == "bus_role_zel":
        recv_args += ["--root", root]
    recv, recv_report = role_process(["valgrind", "--tool=callgrind", "--instr-atstart=no",
                                      "--callgrind-out-file=" + out] + recv_args, env)
    try:
        if recv_report.readline().strip() != "ready":
            sys.exit("the receiver did not join the bus")
        subprocess.run(["callgrind_control", "-i", "on", str(recv.pid)], stdout=subprocess.DEVNULL, check=True)
        send, send_report = role_process([os.path.join(bench, "bus_role_raw"), "--role", "raw", "--as", "send",
                                          "--id", "0", "--target", "1", "--mode", "flood", "--count", count,
                                          "--gap-us", gap], env, stdin=subprocess.PIPE)
        send_report.readline()  # ready
        send.stdin.write(b"go\n")
        send.stdin.flush()
        print("sender:  ", send_report.readline().strip())
        print("receiver:", recv_report.readline().strip())
        recv.wait(timeout=600)
        send.stdin.write(b"quit\n")
        send.stdin.flush()
        send.wait(timeout=10)
    finally:
        daemon.terminate()
        daemon.wait()
    total = subprocess.run(["callgrind_annotate", out], capture_output=True, text=True).stdout
    m = re.search(r"([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS", total)
    if m:
        ir = int(m.group(1).replace(",", ""))
        print("instructions per command: %.0f (%d in all)" % (ir / int(count), ir))


if __name__ == "__main__":
    main()
