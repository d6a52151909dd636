"""The terminal output of the live table and the progress bars."""

import errno

from rich.console import Console


class Output(Console):
    """A rich console whose closed pipe ends the command like any other
    command's (quietly, status 0), rather than with rich's status 1."""

    def on_broken_pipe(self):
        self.quiet = True
        raise BrokenPipeError(errno.EPIPE, "Broken pipe")
