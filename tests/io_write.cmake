pcx_add_mpi_test(io_write_sort SOURCES io_write_sort.cpp io_write_particles.cpp NPROCS 1 2 3 4)
pcx_add_mpi_test(io_write_buffer SOURCES io_write_buffer.cpp io_write_particles.cpp NPROCS 1)

pcx_add_driver(io_write_driver drivers/io_write_driver.cpp io_write_particles.cpp)
pcx_add_process_test(io_write_files SOURCES io_write_files.cpp DEPENDS io_write_driver make_ics make_cooling_tables TIMEOUT 1200)
target_compile_definitions(io_write_files PRIVATE DRIVER="$<TARGET_FILE:io_write_driver>"
                                                  MAKE_ICS="$<TARGET_FILE:make_ics>")
