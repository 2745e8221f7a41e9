// Placeholder until the request loop lands: lives as long as standard input is open.
#include <iostream>
#include <string>

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
