# Radiative cooling: tables from tools/make_cooling_tables, read back here
# with HDF5; rates, floor and temperatures against analytic tables.
pcx_add_mpi_test(cooling_model SOURCES cooling_model.cpp NPROCS 1 3)

# Table files read while the redshift falls, and the stops of damaged
# table directories, as separate jobs of a small driver.
pcx_add_driver(cooling_driver drivers/cooling_driver.cpp)
pcx_add_process_test(cooling_stops SOURCES cooling_stops.cpp DEPENDS cooling_driver)
target_compile_definitions(cooling_stops PRIVATE DRIVER="$<TARGET_FILE:cooling_driver>")

# Temperatures of an output just below a table redshift, recomputed with
# h5py from the tables of the output's bracket; the same run stopped and
# resumed from its restart files writes the same temperatures.
pcx_add_process_test(cooling_output_temperatures SOURCES cooling_output_temperatures.cpp DEPENDS make_ics make_cooling_tables TIMEOUT 900)
target_compile_definitions(cooling_output_temperatures PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")

# Hydrogen and helium reionisation heats in whole runs of a gas lattice at
# rest without radiative cooling, on 1 and 3 tasks, read back with h5py.
pcx_add_process_test(cooling_reionisation_runs SOURCES cooling_reionisation_runs.cpp DEPENDS make_ics)
target_compile_definitions(cooling_reionisation_runs PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")
