"""The `tarsio` command: a BNO055 from the shell, on real hardware or the simulated chip."""
