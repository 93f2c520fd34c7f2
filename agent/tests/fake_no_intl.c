/* A library that loads but has no catalogue functions at all. */
int agent_fake_no_intl_marker = 1;
