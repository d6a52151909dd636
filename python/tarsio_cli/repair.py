"""`tarsio repair BROKEN.mcap FIXED.mcap`: a complete recording from one
whose recorder was killed (or whose disk filled), for the tools that need
its summary and index. `--replay` reads such a file as it is."""

import os

import tarsio
import tarsio_recording
from tarsio_cli import options
from tarsio_cli.errors import CommandError


def run(args):
    if os.path.exists(args.fixed) and os.path.exists(args.broken) and os.path.samefile(args.broken, args.fixed):
        raise CommandError(f"{args.fixed} is the broken file itself; name a new file")
    if os.path.exists(args.fixed) and not args.force:
        raise CommandError(f"{args.fixed} exists; --force replaces it")
    try:
        repaired = tarsio_recording.repair(args.broken, args.fixed, replace=args.force)
    except tarsio.NotARecording as error:
        raise CommandError(str(error)) from None
    except OSError as error:
        raise CommandError(f"{error.filename}: {error.strerror}") from None
    ending = "" if repaired.damage is None else f"; {args.broken} ends in a record cut short, left out"
    print(f"{repaired.messages} messages written to {args.fixed}, with summary and index{ending}")


def add_parser(commands):
    """The subcommand; it reads files only, so it takes no bus options."""
    help_text = "Write a complete MCAP file from a recording whose recorder was killed."
    r = commands.add_parser("repair", help=help_text, description=help_text,
                            epilog="Foxglove, ros2 bag and mcap's seeking reader need a file's summary and index; "
                                   "--replay and tarsio's reader do not.")
    r.add_argument("broken", metavar="BROKEN.mcap", type=options.recording_file)
    r.add_argument("fixed", metavar="FIXED.mcap", type=options.recording_file)
    r.add_argument("--force", action="store_true", help="replace FIXED if it exists")
    r.set_defaults(run=run)
    return r
