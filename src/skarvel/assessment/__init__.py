"""Requests and their checks, the engine glue, sweeps."""
