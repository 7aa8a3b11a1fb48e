"""``kestrove mail``: the failure mail kept in the outbox, and sending it again."""

from __future__ import annotations

import argparse
from typing import Any

from .common import CommandError
from .output import print_table, put, say


def list_kept() -> int:
    """Every mail in the outbox's ``new`` folder with its state, oldest first."""
    from ..bi import settings
    from ..bi.scheduler_tasks.outbox import listing

    rows = []
    for kept in listing():
        state = kept.state
        if kept.claim is not None:
            state += f" (claimed by process {kept.claim.pid})"
        rows.append((kept.path.name, state, kept.to or "-", kept.reason or "-"))
    if not rows:
        put("kept_mail", [])
        say(f"no mail in the outbox {settings.outbox_dir()}")
        return 0
    print_table(["MAIL", "STATE", "TO", "REASON"], rows, key="kept_mail")
    return 0


def cmd_mail(args: argparse.Namespace) -> int:
    from ..bi.scheduler_tasks.subscription_mail import retry_kept_mail

    if not args.retry:
        return list_kept()
    report = retry_kept_mail()
    put("mail", {"sent": report.sent, "failed": report.failed,
                  "may_have_been_delivered": report.may_have_been_delivered, "problems": list(report.problems)})
    say(
        f"{report.sent} kept mail(s) sent, {report.failed} still pending, "
        f"{report.may_have_been_delivered} marked as may have been delivered (not sent again)"
    )
    for problem in report.problems:
        say(f"  {problem}")
    if report.failed:
        raise CommandError(f"{report.failed} kept mail(s) could not be sent; they stay in the outbox")
    return 0


def register(commands: Any) -> None:
    sub = commands.add(
        "mail",
        cmd_mail,
        "List every mail in the outbox with its state; with --retry, send what is pending, each mail once.",
    )
    sub.add_argument(
        "--retry",
        action="store_true",
        help="send the pending mail through KESTROVE_SMTP_HOST; mail that may have been delivered is left alone",
    )
