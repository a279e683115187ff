# Subhalo finder on one task: the local tree's potentials and nearest
# neighbours against brute force, the serial search of a planted group
# against an unbinding with direct sums, and the numbering of candidates.
pcx_add_mpi_test(lumtrak_serial SOURCES lumtrak_serial.cpp domain_decomp_store.cpp
                 NPROCS 1 3)
# the stops of the local tree and the serial search, in a driver
pcx_add_driver(lumtrak_serial_stop_driver drivers/lumtrak_serial_stop_driver.cpp)
pcx_add_process_test(lumtrak_serial_stops SOURCES lumtrak_serial_stops.cpp DEPENDS lumtrak_serial_stop_driver)
target_compile_definitions(lumtrak_serial_stops PRIVATE DRIVER="$<TARGET_FILE:lumtrak_serial_stop_driver>")
# Subhalo properties against sums from their definitions, on one task and
# spread over three; the cooling tables of the fixture give temperatures.
pcx_add_mpi_test(lumtrak_properties SOURCES lumtrak_properties.cpp domain_decomp_store.cpp NPROCS 1 3)
# Contamination by low-resolution particles against a brute-force count.
pcx_add_mpi_test(lumtrak_contamination SOURCES lumtrak_contamination.cpp tree_support.cpp domain_decomp_store.cpp
                 NPROCS 1 3)
# Spherical-overdensity radii of sampled haloes against their profiles,
# enclosed masses against brute-force sums, and the tagging of particles.
pcx_add_mpi_test(lumtrak_overdensity SOURCES lumtrak_overdensity.cpp tree_support.cpp domain_decomp_store.cpp
                 NPROCS 1 3)
