# The entry map of a store on its own: order, moves of grown values, stubs,
# compaction and bulk filling.
cfgsvc_test(entry_map_test entry_map_test.cpp)
