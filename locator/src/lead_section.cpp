// lead_section: being written.
