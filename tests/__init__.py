"""The test suite, one folder per layer (engine, host, stores, service, monitoring,
assessment, reports, fleet, cli) and the helpers they share in tests.support.

A package, so that test files of the same name in different folders stay apart and
every helper is imported one way, from the checkout's root: ``from tests.support
import plant``.
"""
