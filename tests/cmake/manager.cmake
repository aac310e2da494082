cfgsvc_test(manager_test manager_test.cpp)
cfgsvc_test(cfg_exports_test cfg_exports_test.cpp)
