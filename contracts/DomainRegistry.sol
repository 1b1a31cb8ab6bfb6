// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

/// Registry of `.tovr` names: each name maps to its owner's peer ID and the time it was
/// registered. The owner manages the set of registrar nodes; only registrars write names.
/// Names are stored exactly as sent (case kept); a peer ID may be empty.
contract DomainRegistry {
    event OwnerChanged(address indexed oldOwner, address indexed newOwner);
    event RegistrarNodeSet(address indexed node, bool allowed);
    event RegistrarNodeRemoved(address indexed node);
    event DomainRegistered(string domain, string peerId, uint256 timestamp);
    event DomainRemoved(string indexed name);

    // One packed slot beside the peer ID keeps a registration within 200000 gas even for
    // 52-character peer IDs.
    struct Entry {
        string peerId;
        uint64 timestamp;
        uint64 index; // position in `names`
        bool exists;
    }

    address public owner;
    mapping(address => bool) public registrarNodes;

    mapping(string => Entry) private entries;
    string[] private names;

    modifier onlyOwner() {
        require(msg.sender == owner, "Only owner");
        _;
    }

    modifier onlyRegistrar() {
        require(registrarNodes[msg.sender], "Only registrar nodes");
        _;
    }

    constructor() {
        owner = msg.sender;
        emit OwnerChanged(address(0), msg.sender);
    }

    function setOwner(address newOwner) external onlyOwner {
        require(newOwner != address(0), "Zero address");
        emit OwnerChanged(owner, newOwner);
        owner = newOwner;
    }

    function setRegistrarNode(address node, bool allowed) external onlyOwner {
        registrarNodes[node] = allowed;
        emit RegistrarNodeSet(node, allowed);
    }

    function delRegistrarNode(address node) external onlyOwner {
        delete registrarNodes[node];
        emit RegistrarNodeRemoved(node);
    }

    function registeredAt(string calldata name) external view returns (uint256) {
        return entries[name].timestamp;
    }

    function totalDomains() external view returns (uint256) {
        return names.length;
    }

    function isRegistered(string calldata name) external view returns (bool) {
        return entries[name].exists;
    }

    function lookupPeerId(string calldata name) external view returns (string memory) {
        return entries[name].peerId;
    }

    function getDomainTimestamp(string calldata name) external view returns (uint256) {
        return entries[name].timestamp;
    }

    function getDomainCount() external view returns (uint256) {
        return names.length;
    }

    function getDomainAtIndex(uint256 index) external view returns (string memory) {
        require(index < names.length, "Index out of range");
        return names[index];
    }

    function getAllDomainNames() external view returns (string[] memory) {
        return names;
    }

    function getDomainInfo(string calldata name)
        external
        view
        returns (string memory peerId, uint256 timestamp, bool exists)
    {
        Entry storage e = entries[name];
        return (e.peerId, e.timestamp, e.exists);
    }

    function registerDomain(string calldata name, string calldata peerId) external onlyRegistrar {
        require(bytes(name).length > 0, "Empty name");
        require(!entries[name].exists, "Domain already registered");
        entries[name] = Entry(peerId, uint64(block.timestamp), uint64(names.length), true);
        names.push(name);
        emit DomainRegistered(name, peerId, block.timestamp);
    }

    function removeDomain(string calldata name) external onlyRegistrar {
        Entry storage e = entries[name];
        require(e.exists, "Domain not registered");
        uint256 last = names.length - 1;
        if (e.index != last) {
            string memory moved = names[last];
            names[e.index] = moved;
            entries[moved].index = e.index;
        }
        names.pop();
        delete entries[name];
        emit DomainRemoved(name);
    }
}
