"""`python -m pirovex`: the `pirovex` command line."""

import sys

from pirovex.cli import main

sys.exit(main())
