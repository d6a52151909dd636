"""The page's libraries: three.js and Chart.js as the system packages them."""

import os

from tarsio_cli.errors import CommandError

# Where Debian (and Raspberry Pi OS) install them; --assets names another root.
DEFAULT_ROOT = "/usr/share/javascript"
# URL name: path under the root.
LIBRARIES = {"three.min.js": "three/three.min.js", "chart.min.js": "chart.js/chart.min.js"}
PACKAGES = "libjs-three libjs-chart.js"


def find(root):
    """URL name to file, for every library; a CommandError naming the packages when one is missing."""
    found = {name: os.path.join(root, path) for name, path in LIBRARIES.items()}
    missing = [path for path in found.values() if not os.path.isfile(path)]
    if missing:
        raise CommandError(
            f"the view needs three.js and Chart.js, not found under {root}: "
            f"install Debian's {PACKAGES} (apt install {PACKAGES}) or point --assets at them"
        )
    return found
