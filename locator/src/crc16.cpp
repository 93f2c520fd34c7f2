// crc16: being written.
