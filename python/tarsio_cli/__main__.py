import sys

from tarsio_cli.main import main

sys.exit(main())
