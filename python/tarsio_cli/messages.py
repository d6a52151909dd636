"""The driver's messages as the command shows them."""

import collections
import sys
import threading


class Messages:
    """The driver's messages: the latest kept to explain a failure; warnings
    and errors shown as they come (informational ones too with --verbose),
    each text once. During bring-up they are held: a failed bring-up says
    only why it failed, a successful one then shows what it held. Driver
    threads call it while the command reads it, and an hour on a bus that
    warns keeps it as small as a minute: it holds at most KEPT lines and
    remembers at most KEPT texts as shown."""

    SHOWN_LEVELS = ("WARNING", "ERROR")
    KEPT = 1000

    def __init__(self, verbose):
        self.verbose = verbose
        self._lock = threading.Lock()
        self._lines = collections.deque(maxlen=self.KEPT)  # (number, level, message)
        self._count = 0
        self._shown = collections.OrderedDict()  # texts shown, oldest first
        self._held = []
        self._holding = True

    def __call__(self, level, message):
        with self._lock:
            self._lines.append((self._count, level, message))
            self._count += 1
            if not (self.verbose or level in self.SHOWN_LEVELS):
                return
            if self._holding and not self.verbose:
                self._held.append((level, message))
                return
            self._show(level, message)

    def _show(self, level, message):
        if message in self._shown:
            return
        self._shown[message] = None
        if len(self._shown) > self.KEPT:
            self._shown.popitem(last=False)
        prefix = "tarsio: " if level == "ERROR" else f"tarsio: {level.lower()}: "
        print(prefix + message, file=sys.stderr, flush=True)

    @property
    def shown(self):
        with self._lock:
            return set(self._shown)

    def release(self):
        """Bring-up succeeded: what was held is shown, and from now on all as it comes."""
        with self._lock:
            self._holding = False
            for level, message in self._held:
                self._show(level, message)
            self._held.clear()

    def informational(self):
        """The informational messages kept."""
        with self._lock:
            return [m for _, level, m in self._lines if level == "INFO"]
