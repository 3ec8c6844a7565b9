import os
import sys

# Tiny stand-ins for the host's sibling modules; the reference host's real
# siblings are tested on their own.
SIBLINGS = os.path.join(os.path.dirname(__file__), "siblings")
if SIBLINGS not in sys.path:
    sys.path.insert(0, SIBLINGS)
