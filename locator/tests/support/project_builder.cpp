// The project builder: being written.
