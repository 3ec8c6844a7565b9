"""Names fixed at the module's boundary, shared by the tests."""

PCA_PARAMS = [
    "model",
    "LockVariable",
    "Data_origin",
    "number_sample",
    "number_fault_variable",
    "low_f",
    "high_f",
    "Test_type",
    "Limit_value",
    "time_data",
    "spe_recon",
    "expand",
    "sort_data",
]

# The pca result record, in key order.
RECORD_KEYS = [
    "fdr_variable",
    "far_variable",
    "Reconstruction_precision",
    "error_data",
    "test_data",
    "original_line",
    "time_stamp",
    "max_recon",
    "mean",
    "std",
]

# The assessment result of main, in key order.
MAIN_KEYS = [
    "time",
    "BeforeCleanSamNum",
    "AfterCleanSamNum",
    "amplitude",
    "CleanOrNot",
    "far_variable",
    "fdr_variable",
    "Reconstruction_precision",
]

# What cleanmain adds to the record, in key order.
CLEANMAIN_ADDED_KEYS = ["time", "BeforeCleanSamNum", "AfterCleanSamNum", "amplitude", "CleanOrNot"]
