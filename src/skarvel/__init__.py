"""Reference host for the skarvel_recon assessment module."""

__version__ = "0.1.0"
