"""Many models on Dask: plans, tasks, retries, resume."""
