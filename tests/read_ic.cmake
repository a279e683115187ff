# Reading of initial conditions and stored outputs: files come from the
# generator tools/make_ics, which shares no code with the reader.
pcx_add_mpi_test(read_ic_files SOURCES read_ic_files.cpp read_ic_support.cpp NPROCS 1 2 3 4)
pcx_add_mpi_test(read_ic_cluster SOURCES read_ic_cluster.cpp read_ic_support.cpp NPROCS 1 3)
pcx_add_mpi_test(read_ic_distribute SOURCES read_ic_distribute.cpp NPROCS 1)
foreach(t read_ic_files read_ic_cluster)
  add_dependencies(${t} make_ics)
  target_compile_definitions(${t} PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")
endforeach()

pcx_add_driver(read_ic_driver drivers/read_ic_driver.cpp)
pcx_add_process_test(read_ic_stops SOURCES read_ic_stops.cpp read_ic_support.cpp DEPENDS read_ic_driver make_ics)
target_compile_definitions(read_ic_stops PRIVATE DRIVER="$<TARGET_FILE:read_ic_driver>"
                                                 MAKE_ICS="$<TARGET_FILE:make_ics>")

# Values no particle can have stop the program while it reads them.
pcx_add_process_test(read_ic_refused_values SOURCES read_ic_refused_values.cpp read_ic_support.cpp DEPENDS make_ics)
target_compile_definitions(read_ic_refused_values PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")
