# Copies a text file with CR LF line ends (a line that has them already keeps them):
#   cmake -DINPUT=FILE -DOUTPUT=FILE -P cmake/crlf.cmake
file(READ "${INPUT}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
