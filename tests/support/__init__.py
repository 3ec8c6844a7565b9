"""What the tests share: fakes and fixtures' building blocks, the stand-in sibling
modules, and the numpy reference engine that serves as the native engine's oracle
(``reference_pca``, ``reference_recon``; the benchmarks time against it too).

Imported one way, from the checkout's root: ``from tests.support import plant`` or
``from tests.support.plant import make_plant``.
"""

import os

# The checkout: the source tree, scripts/ and benchmarks/ are found from here.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Tiny stand-ins for the host's sibling modules (config, PCA_Test, recon), imported
# by their plain names: tests/conftest.py puts this folder on sys.path.
SIBLINGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "siblings")
