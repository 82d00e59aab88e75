# The end-to-end tests share the demo build's fixed loopback port, and each
# runs a whole program on its own X server: one at a time.
set(extra_test_properties RESOURCE_LOCK brindlex_demo_port)
