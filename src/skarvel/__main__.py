import sys

from skarvel.cli import main

sys.exit(main())
