pcx_add_mpi_test(kicks_evolution SOURCES kicks_evolution.cpp kicks_support.cpp NPROCS 1 3)
pcx_add_mpi_test(timestep_bins SOURCES timestep_bins.cpp kicks_support.cpp NPROCS 1 3)
pcx_add_mpi_test(timestep_criteria SOURCES timestep_criteria.cpp kicks_support.cpp NPROCS 1 3)
pcx_add_mpi_test(kicks_cases SOURCES kicks_cases.cpp kicks_support.cpp NPROCS 1 3)

pcx_add_driver(kicks_driver drivers/kicks_driver.cpp kicks_support.cpp)
pcx_add_process_test(kicks_process SOURCES kicks_process.cpp DEPENDS kicks_driver)
target_compile_definitions(kicks_process PRIVATE DRIVER="$<TARGET_FILE:kicks_driver>")
