"""Commands for processes of their own, each with the two fresh adapters of a new process.

The libusb testbed build keeps its adapters in a umockdev testbed of the
process that made it; a child would inherit that one, emptied by the tests.
TAMBER_TEST_WRAPPER (umockdev-wrapper there) gives each child its own.
"""

import os


def own_process(command):
    """(command, environment) to run `command` with fresh emulated adapters."""
    environment = dict(os.environ)
    wrapper = environment.get("TAMBER_TEST_WRAPPER")
    if not wrapper:
        return command, environment
    for key in list(environment):
        if key.startswith("UMOCKDEV") or key == "LD_PRELOAD":
            del environment[key]
    return [wrapper, *command], environment
