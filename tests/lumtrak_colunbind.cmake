# Unbinding of the candidates of a group too large for one task: the
# distributed potential against direct sums, the collective unbinding
# against the serial one and against an unbinding with direct sums, and the
# unbinding of candidates gathered on their tasks.
pcx_add_mpi_test(lumtrak_colunbind SOURCES lumtrak_colunbind.cpp tree_support.cpp domain_decomp_store.cpp
                 NPROCS 1 2 3 4)
# the stops, in a driver
pcx_add_driver(lumtrak_colunbind_stop_driver drivers/lumtrak_colunbind_stop_driver.cpp)
pcx_add_process_test(lumtrak_colunbind_stops SOURCES lumtrak_colunbind_stops.cpp DEPENDS lumtrak_colunbind_stop_driver)
target_compile_definitions(lumtrak_colunbind_stops PRIVATE DRIVER="$<TARGET_FILE:lumtrak_colunbind_stop_driver>")
