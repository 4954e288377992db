"""Process start and stop, command line, configuration file and log, through the real binary."""
import os
import re
import signal
import subprocess
import time

import pytest

STAMP = r"\d\d-\d\d-\d\d \d\d:\d\d:\d\d"


def ini_sections(text):
    """section name (lower case) -> list of (key, value) in file order."""
    sections, current = {}, None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1].lower(), [])
        elif "=" in line and current is not None:
            key, value = line.split("=", 1)
            current.append((key.strip(), value.strip()))
    return sections


def entries(log_text):
    """(type, depth, category, message) of every entry line."""
    return re.findall(rf"^{STAMP},(\w+),(\w+),([^,\n]*),\t(.*)$", log_text, re.M)


def test_first_start_writes_a_complete_ini_and_shuts_down_in_order(server):
    server.start()
    assert server.stop() == 0
    sections = ini_sections(server.ini.read_text())
    assert sections["main config"] == [
        ("ExternalIPDectection", "1"), ("ExternalIPCheckURL", ""), ("HTTPServer Port", "14534"),
        ("HTTPServer Enabled", "1"), ("HTTPServer CertificateFile", ""),
        ("HTTPServer PrivateKeyFile", ""), ("DateTimeFormat", "dd-mm-yyyy hh:nn:ss"),
        ("TCPQueryPort", "51234"), ("BoundToIp", ""), ("MetricsEnabled", "0"),
        ("MetricsAddress", "127.0.0.1:9467"), ("SenderThreads", "0"),
    ]
    assert sections["webpost"] == [
        ("AdminEmail", "na"), ("ISPLinkURL", "na"), ("ISPName", "Private"),
        ("ISPCountry", "Earth"), ("Enabled", "1"), ("PostURL", ""),
    ]
    assert ("0", "server_cfg Default") in sections["servers"]
    assert sections["debug"] == [("MessageTypes", "LMTALL"), ("MessageDepths", "LMDALL")]

    log = server.log_text()
    lines = log.splitlines()
    rule = "-" * 63
    assert lines[0] == rule and lines[2] == rule
    assert re.fullmatch(r"-------------- log started at \d\d-\d\d-\d\d \d\d:\d\d -------------",
                        lines[1])
    messages = [e[3] for e in entries(log) if e[2] == "server"]
    assert messages[0] == "Server startup initialized"
    assert "Server version: 2.0.18.31 Linux\r" in log and "\nOK\n" in log
    assert messages.index("Server startup finished") < messages.index("Server shutdown initialized")
    assert messages[-1] == "Server shutdown finished"
    assert ("ALL", "Info", "server", "Server startup finished") in entries(log)
    # The closing banner comes after the last entry.
    assert lines[-3] == rule and lines[-1] == rule
    assert re.fullmatch(r"--------------- log ended at \d\d-\d\d-\d\d \d\d:\d\d --------------",
                        lines[-2])
    assert lines[-4].endswith("\tServer shutdown finished")


def test_second_start_appends_and_keeps_operator_lines(server):
    server.write_ini("; my notes\n[Custom]\nkeep=me\n[Main Config]\nTCPQueryPort=letters\n"
                     "HTTPServer Port=0x10\n")
    server.start()
    server.stop()
    server.start()
    assert server.stop() == 0
    text = server.ini.read_text()
    assert text.startswith("; my notes\n[Custom]\nkeep=me\n")
    main = dict(ini_sections(text)["main config"])
    assert main["TCPQueryPort"] == "51234"   # letters read as the default, written back
    assert main["HTTPServer Port"] == "16"   # hexadecimal read, written in decimal
    assert server.log_text().count("log started at") == 2
    assert server.log_text().count("Server shutdown finished") == 2


def test_version_and_help(server):
    assert server.run("-ver") == (0, "Version Chorvalix2 v2.0.18.31 Linux\n")
    code, out = server.run("-httpdocs=docs", "/?")
    assert code == 0
    assert out == ("Version Chorvalix2 v2.0.18.31 Linux\nCommand parameters:\n -db=<path>\n"
                   " -ini=<path>\n -log=<path>\n -pid=<path>\n -httpdocs=<path>\n"
                   " -adminpw=<newpw>\n\n")
    assert not server.log.exists()  # nothing starts
    help_text = out
    for switch, expected in (("--help", help_text), ("-help", help_text),
                             ("--version", "Version Chorvalix2 v2.0.18.31 Linux\n")):
        assert (switch, server.run(switch)) == (switch, (0, expected))
    assert not server.log.exists() and not server.ini.exists() and not server.db.exists()


def test_an_unknown_option_is_named_and_the_start_goes_on(server):
    server.standard_ini()
    server.start("--hlep", "-ini=server.ini", "stray")
    assert server.stop() == 0
    assert "Unknown parameter ignored: --hlep" in server.output
    assert "stray" not in server.output
    log = server.log_text()
    assert log.count("Start_Chorvalix_Server: unknown parameter ignored: --hlep") == 1
    assert "unknown parameter ignored: -ini" not in log


def test_path_options_keep_blanks_and_pid_file_lives_while_running(server):
    server.start("-ini= blank.ini", "-log=other.log ", "-pid=run.pid", wait=False)
    deadline = time.monotonic() + 10
    while not (server.dir / "other.log ").exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    server.log = server.dir / "other.log "
    server.wait_log("Server startup finished")
    assert (server.dir / " blank.ini").exists()
    assert (server.dir / "run.pid").read_text().strip() == str(server.proc.pid)
    assert server.stop(signal.SIGINT) == 0
    assert not (server.dir / "run.pid").exists()
    assert not server.ini.exists()


@pytest.mark.parametrize(
    "debug_section, startup_logged",
    [("", True), ("[debug]\nMessageTypes=LMTDEBUG\nMessageDepths=LMDALL\n", False),
     ("[debug]\nMessageTypes=lmterror\nMessageDepths=LMDIMPORTANT\n", False),
     ("[debug]\nMessageTypes=LMTALL\nMessageDepths=LMDINFO\n", True)],
    ids=["default", "debug-only", "error-important", "info-only"])
def test_log_filter_from_the_debug_section(server, debug_section, startup_logged):
    server.standard_ini(extra=debug_section)
    server.start(wait=False)
    time.sleep(0.5)
    assert server.stop() == 0
    assert ("Server startup finished" in server.log_text()) == startup_logged
    assert "log started at" in server.log_text()


def test_garbage_ini_is_survived_and_completed(server):
    server.ini.write_bytes(bytes(range(256)) * 50 + b"\n" + b"x" * 100000 + b"\n")
    server.start()
    assert server.stop() == 0
    text = server.ini.read_bytes()
    assert text.startswith(bytes(range(10)))
    assert b"[Main Config]\nExternalIPDectection=1\n" in text


def test_unopenable_ini_is_a_fatal_start(server):
    (server.dir / "server.ini").mkdir()
    code, _ = server.run()
    assert code == 1
    log = server.log_text()
    ini_path = str(server.dir / "server.ini")
    assert (f"Start_Chorvalix_Server: unable to open server config file: {ini_path} \n"
            in log)
    assert entries(log)[-1] == ("ERROR", "All", "GENERAL", "critical error, shutdown initiated")
    assert "Server shutdown" not in log


def test_log_in_a_missing_folder_and_end_of_input_do_not_stop_the_process(server):
    proc = server.start("-log=nowhere/server.log", wait=False, stdin=subprocess.PIPE)
    proc.stdin.close()  # end of input on the console
    deadline = time.monotonic() + 10
    while not server.ini.exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.5)
    assert proc.poll() is None
    assert server.stop() == 0
    assert not (server.dir / "nowhere").exists()
    assert "Version" not in server.output
    assert "v2.0.r18.b31 Linux" in server.output
    assert "http://localhost:14534/" in server.output


def test_shutdown_grace_period_is_kept(server):
    server.standard_ini()
    server.start(env={"CHORVALIX_SHUTDOWN_GRACE_MS": "1500"})
    t0 = time.monotonic()
    assert server.stop() == 0
    assert time.monotonic() - t0 >= 1.4
