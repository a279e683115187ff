# Restart files: the state read back against the state written (driver),
# the fall-back, the task-count and capacity checks, failed writing, and
# whole runs stopped and resumed against uninterrupted ones.
pcx_add_driver(restart_driver drivers/restart_driver.cpp)
pcx_add_process_test(restart_files SOURCES restart_files.cpp DEPENDS restart_driver TIMEOUT 900)
target_compile_definitions(restart_files PRIVATE DRIVER="$<TARGET_FILE:restart_driver>")
pcx_add_process_test(restart_resume SOURCES restart_resume.cpp DEPENDS make_ics TIMEOUT 1500)
target_compile_definitions(restart_resume PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")
# The catalogue headers of a resumed run against the uninterrupted run's.
pcx_add_process_test(restart_catalogue_header SOURCES restart_catalogue_header.cpp DEPENDS make_ics)
target_compile_definitions(restart_catalogue_header PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")
