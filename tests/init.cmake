# Preparation of a run and second-order initial conditions.
pcx_add_mpi_test(init_cases SOURCES init_cases.cpp NPROCS 1 3)

# Stops of the preparation and the same particles prepared from initial
# conditions, from a snapshot and from a named snapshot file, on 1 and 3
# tasks; files come from tools/make_ics and the snapshot writer.
pcx_add_driver(init_driver drivers/init_driver.cpp)
pcx_add_process_test(init_runs SOURCES init_runs.cpp read_ic_support.cpp DEPENDS init_driver make_ics)
target_compile_definitions(init_runs PRIVATE DRIVER="$<TARGET_FILE:init_driver>" MAKE_ICS="$<TARGET_FILE:make_ics>")

# The same particles with the type-1 mass in the mass table and in a mass
# block make the same run, with supernova heating by density and by virial
# temperature and with black-hole seeding; read back with h5py.
pcx_add_process_test(init_dark_matter_mass SOURCES init_dark_matter_mass.cpp DEPENDS make_ics)
target_compile_definitions(init_dark_matter_mass PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")
