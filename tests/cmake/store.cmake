cfgsvc_test(support_test support_test.cpp)
cfgsvc_test(trace_test trace_test.cpp)
cfgsvc_test(store_test store_test.cpp)
cfgsvc_test(text_format_test text_format_test.cpp)
