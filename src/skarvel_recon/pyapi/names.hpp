// Every text the module hands to Python as an object (keys of the request
// and of the records, bound names, attributes, constant texts) interned once,
// at load, and kept for the life of the process; and the keyword-name tuples
// of the calls that pass keywords.
#pragma once

#include "skarvel_recon/pyapi/object.hpp"

namespace skarvel::pyapi {

// X(member, text)
#define SKARVEL_PYAPI_NAMES(X)                                    \
    /* namespace and built-ins */                                 \
    X(builtins, "__builtins__")                                   \
    X(np, "np")                                                   \
    X(json, "json")                                               \
    X(traceback, "traceback")                                     \
    X(requests, "requests")                                       \
    X(random, "random")                                           \
    X(PCA_Test, "PCA_Test")                                       \
    X(config, "config")                                           \
    X(Lars, "Lars")                                               \
    X(recon_r, "recon_fault_diagnosis_r")                         \
    X(recon_r_c, "recon_fault_diagnosis_r_c")                     \
    X(recon_r_l, "recon_fault_diagnosis_r_l")                     \
    X(pca, "pca")                                                 \
    X(isnumber, "isnumber")                                       \
    X(cleanmain, "cleanmain")                                     \
    X(main, "main")                                               \
    X(sorted, "sorted")                                           \
    /* the request document */                                    \
    X(Model_id, "Model_id")                                       \
    X(version, "version")                                         \
    X(Test_Data, "Test_Data")                                     \
    X(interval, "interval")                                       \
    X(time, "time")                                               \
    X(points, "points")                                           \
    X(condition, "condition")                                     \
    X(dead, "dead")                                               \
    X(limit, "limit")                                             \
    X(uplow, "uplow")                                             \
    X(Test_Type, "Test_Type")                                     \
    X(Limit_Value, "Limit_Value")                                 \
    X(number_sample, "number_sample")                             \
    X(number_fault_variable, "number_fault_variable")             \
    X(low_f, "low_f")                                             \
    X(high_f, "high_f")                                           \
    X(expand, "expand")                                           \
    X(assess, "assess")                                           \
    X(data, "data")                                               \
    /* the model record */                                        \
    X(pointInfo, "pointInfo")                                     \
    X(lock, "lock")                                               \
    X(para, "para")                                               \
    X(Model_info, "Model_info")                                   \
    X(trainTime, "trainTime")                                     \
    X(st, "st")                                                   \
    X(et, "et")                                                   \
    X(Train_X_mean, "Train_X_mean")                               \
    X(Train_X_std, "Train_X_std")                                 \
    X(featValue, "featValue")                                     \
    X(featVec, "featVec")                                         \
    X(K, "K")                                                     \
    X(T2CUL_99, "T2CUL_99")                                       \
    X(QCUL_99, "QCUL_99")                                         \
    /* the cleaning service */                                    \
    X(ItemName, "ItemName")                                       \
    X(ClearDeadZone, "ClearDeadZone")                             \
    X(StartingTime, "StartingTime")                               \
    X(TerminalTime, "TerminalTime")                               \
    X(ClearData, "ClearData")                                     \
    X(TimeData, "TimeData")                                       \
    X(BeforeCleanSamNum, "BeforeCleanSamNum")                     \
    X(AfterCleanSamNum, "AfterCleanSamNum")                       \
    /* results */                                                 \
    X(CleanOrNot, "CleanOrNot")                                   \
    X(msg, "msg")                                                 \
    X(amplitude, "amplitude")                                     \
    X(far_variable, "far_variable")                               \
    X(fdr_variable, "fdr_variable")                               \
    X(Reconstruction_precision, "Reconstruction_precision")       \
    X(error_data, "error_data")                                   \
    X(test_data, "test_data")                                     \
    X(original_line, "original_line")                             \
    X(time_stamp, "time_stamp")                                   \
    X(max_recon, "max_recon")                                     \
    X(mean_key, "mean")                                           \
    X(std_key, "std")                                             \
    /* attributes */                                              \
    X(get_model_by_ID, "get_model_by_ID")                         \
    X(get_model_by_id_and_version, "get_model_by_id_and_version") \
    X(CLEAN_IP, "_CLEAN_IP")                                      \
    X(CLEAN_TIMEOUT, "_CLEAN_TIMEOUT")                            \
    X(get, "get")                                                 \
    X(loads, "loads")                                             \
    X(text, "text")                                               \
    X(format_exc, "format_exc")                                   \
    X(split, "split")                                             \
    X(replace, "replace")                                         \
    X(index, "index")                                             \
    X(isdigit, "isdigit")                                         \
    X(sample, "sample")                                           \
    X(array, "array")                                             \
    X(asarray, "asarray")                                         \
    X(ascontiguousarray, "ascontiguousarray")                     \
    X(T, "T")                                                     \
    X(shape, "shape")                                             \
    X(reshape, "reshape")                                         \
    X(nonzero, "nonzero")                                         \
    X(errstate, "errstate")                                       \
    X(enter, "__enter__")                                         \
    X(exit, "__exit__")                                           \
    X(zeros, "zeros")                                             \
    X(ones, "ones")                                               \
    X(true_divide, "true_divide")                                 \
    X(subtract, "subtract")                                       \
    X(multiply, "multiply")                                       \
    X(add, "add")                                                 \
    X(matmul, "matmul")                                           \
    X(choice, "choice")                                           \
    X(random_sample, "random_sample")                             \
    X(linalg, "linalg")                                           \
    X(LinAlgError, "LinAlgError")                                 \
    X(transpose, "transpose")                                     \
    X(iscomplexobj, "iscomplexobj")                               \
    X(ravel, "ravel")                                             \
    X(item, "item")                                               \
    X(tolist, "tolist")                                           \
    X(ndim, "ndim")                                               \
    X(ndarray, "ndarray")                                         \
    X(generic, "generic")                                         \
    X(all, "all")                                                 \
    X(ignore, "ignore")                                           \
    /* constant texts */                                          \
    X(v_test, "v-test")                                           \
    X(one, "1")                                                   \
    X(true_text, "true")                                          \
    X(false_text, "false")                                        \
    X(empty, "")                                                  \
    X(comma, ",")                                                 \
    X(semicolon, ";")                                             \
    X(dash, "-")                                                  \
    X(eq, "=")                                                    \
    X(eq_eq, "==")                                                \
    X(ge, ">=")                                                   \
    X(gt, ">")                                                    \
    X(le, "<=")                                                   \
    X(lt, "<")                                                    \
    X(open_bracket, "[")                                          \
    X(above, "]>")                                                \
    X(below, "]<")                                                \
    X(and_text, " and ")                                          \
    X(always, "1==1")                                             \
    X(and_open, " and (")                                         \
    X(close_paren, ")")                                           \
    X(newline, "\n")                                              \
    X(space, " ")                                                 \
    X(http, "http://")

// The table's members are generated from the same list that intern_names expands, so adding one X
// line both declares a member and fills it. The member must be a valid and unique C++ identifier,
// which is why it sometimes differs from its text, as with mean_key for "mean" or ge for ">=".
// Each pointer is null before intern_names has run and afterwards stays valid for the process;
// code that reads it borrows the reference and must not release it, and needs a new reference
// where a call takes ownership.
struct Names {
// Only the member half of an entry is used here; the text half is used by the matching macro in
// intern_names. X(mean_key, "mean") thus becomes PyObject* mean_key = nullptr.
#define SKARVEL_PYAPI_NAME_MEMBER(member, text) PyObject* member = nullptr;
    // The members follow the order of the list, but intern_names assigns them by name, so entries
    // can be regrouped freely.
    SKARVEL_PYAPI_NAMES(SKARVEL_PYAPI_NAME_MEMBER)
#undef SKARVEL_PYAPI_NAME_MEMBER

    // Keyword names of calls made with keywords: ("dtype",), ("timeout",),
    // ("key",), ("rbc",).
    PyObject* kw_dtype = nullptr;
    // These tuples are not part of the X list: a new one needs both a member here and an
    // assignment in intern_names. A tuple of str is the form in which the vectorcall protocol
    // takes keyword names, with the matching values placed after the positional arguments in the
    // same order.
    PyObject* kw_timeout = nullptr;
    // Holding one name, it goes with exactly one keyword value; a call passing two keywords would
    // need a tuple of its own.
    PyObject* kw_key = nullptr;
    // Also serves as the mark that the table is filled: intern_names returns at once when this
    // member is not null. Removing or renaming it means choosing another member for that test.
    PyObject* kw_rbc = nullptr;
};

// The interned texts, filled by intern_names().
extern const Names& names;

// Interns every text once per process (later calls do nothing). Throws Error.
void intern_names();

}  // namespace skarvel::pyapi
