"""Takes docs/host.png and docs/client.png: both windows in the middle of a conversation.

    /usr/bin/python3 take_screenshots.py --host PATH --client PATH --cli PATH --out DIR

Runs everything on a private Xvfb display and on loopback (see scripts/screenshots).
"""

import argparse
import os
import subprocess
import sys
import tempfile

import accessibility as a11y
import e2e_setup
import user_input
from cli_participant import CliParticipant, sessions
from desktop import Desktop
from program_window import ProgramWindow
from x11_windows import Screen


def converse(host, client, guest):
    """A short conversation that uses every part of both windows."""
    host.type_into("Message", "Welcome to the Parlix chat, everyone!")
    host.press("Send")
    client.wait_for_chat_line("Admin: Welcome to the Parlix chat, everyone!")

    client.type_into("Name", "Alex")
    client.press("Change Name")
    host.wait_for_chat_line("-----Newbie is now known as Alex-----")

    client.type_into("Message", "Hi Admin, thanks for hosting.")
    client.activate()
    user_input.key("Return")
    host.wait_for_chat_line("Alex: Hi Admin, thanks for hosting.")

    guest.command("say Hello from the terminal!")
    client.wait_for_chat_line("Sam: Hello from the terminal!")

    for channel in ("Lounge", "Help desk"):
        host.type_into("Channel name", channel)
        host.press("Add Channel")
        client.wait_for_entries("Channels", lambda e, c=channel: c in e, f"channel {channel}")

    host.type_into("Message", "Lounge and Help desk are open now.")
    host.press("Send")
    client.wait_for_chat_line("Admin: Lounge and Help desk are open now.")

    client.type_into("Message", "See you in the Lounge!")
    client.activate()
    user_input.key("Return")
    host.wait_for_chat_line("Alex: See you in the Lounge!")
    # A line being typed, as it would be in the middle of a conversation.
    host.type_into("Message", "Have fun")


def capture(window_id, path):
    subprocess.run(["import", "-window", hex(window_id), path], check=True, timeout=60)


def main():
    e2e_setup.require_loopback_search()
    programs, rest = e2e_setup.parse_programs(sys.argv)
    out = argparse.ArgumentParser()
    out.add_argument("--out", required=True)
    out_dir = out.parse_args(rest[1:]).out
    logs = tempfile.mkdtemp(prefix="parlix-screenshots-")
    with Desktop() as desktop:
        screen = Screen(desktop.display)
        host = ProgramWindow(desktop, screen, programs.host, os.path.join(logs, "host.log"))
        host.dismiss_box("Welcome!", "Welcome to Parlix 1.0!", by_key=True)
        host.wait_for_main_window()
        a11y.wait_until(lambda: sessions(desktop, programs.cli, 1000), 20, "the host's session")
        client = ProgramWindow(desktop, screen, programs.client, os.path.join(logs, "client.log"))
        client.dismiss_box("Welcome!", "Welcome to Parlix verison 1.0", by_key=True)
        client.wait_for_main_window(x=640)
        guest = CliParticipant(desktop, programs.cli, "join", "--name", "Sam")
        guest.wait_for("joined", timeout=15)
        host.wait_for_entries("Users", lambda e: "Sam" in e, "Sam in the host's users list")

        converse(host, client, guest)
        os.makedirs(out_dir, exist_ok=True)
        capture(host.window_id, os.path.join(out_dir, "host.png"))
        capture(client.window_id, os.path.join(out_dir, "client.png"))

        host.request_close()
        client_code = None
        host_code = host.wait_for_exit()
        client.dismiss_box("Uh Oh!", "Host has disconnected!", by_key=True)
        client.request_close()
        client_code = client.wait_for_exit()
        guest.finish()
        screen.close()
    if (host_code, client_code) != (0, 0):
        sys.exit(f"the programs ended with {host_code} and {client_code}; logs in {logs}")
    print(f"wrote {out_dir}/host.png and {out_dir}/client.png")


if __name__ == "__main__":
    main()
