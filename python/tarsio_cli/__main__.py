from tarsio_cli import run

run()
