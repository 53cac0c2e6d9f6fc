"""python -m zrinter: the package's version and the library and emulator it would use."""
import sys

import zrinter
from zrinter import testing


def main() -> int:
    print(f"zrinter {zrinter.__version__} (Python {sys.version.split()[0]})")
    status = 0
    try:
        print(f"library:  {zrinter.library_path()}")
    except zrinter.LibraryNotFoundError as e:
        print(e)
        status = 1
    try:
        print(f"emulator: {testing.find_gateway()}")
    except testing.GatewayNotFoundError:
        print("emulator: none found (only the pytest fixture needs it)")
    return status


if __name__ == "__main__":
    sys.exit(main())
