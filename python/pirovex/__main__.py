"""`python -m pirovex`: the `pirovex` command line."""

import sys

from pirovex.cli import main

if __name__ == "__main__":
    sys.exit(main())
