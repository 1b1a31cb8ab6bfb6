// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

/// Blacklist of peer IDs. The node manager writes the list; the owner names the node
/// manager. `checkPeerStatus` answers 1 for a blacklisted peer and 0 otherwise.
contract ManagePeers {
    event PeerBlacklisted(string peerId);
    event PeerRemoved(string peerId);
    event NodeManagerChanged(address indexed oldManager, address indexed newManager);

    uint8 public constant STATUS_ALLOWED = 0;
    uint8 public constant STATUS_BLACKLISTED = 1;

    address public owner;
    address public nodeManager;
    mapping(string => bool) public blacklist;

    modifier onlyNodeManager() {
        require(msg.sender == nodeManager, "Only node manager");
        _;
    }

    constructor() {
        owner = msg.sender;
        nodeManager = msg.sender;
    }

    function addToBlacklist(string calldata peerId) external onlyNodeManager {
        blacklist[peerId] = true;
        emit PeerBlacklisted(peerId);
    }

    function removeFromBlacklist(string calldata peerId) external onlyNodeManager {
        delete blacklist[peerId];
        emit PeerRemoved(peerId);
    }

    function checkPeerStatus(string calldata peerId) external view returns (uint8) {
        return blacklist[peerId] ? STATUS_BLACKLISTED : STATUS_ALLOWED;
    }

    function getNodeManager() external view returns (address) {
        return nodeManager;
    }

    function setNodeManager(address _nodeManager) external {
        require(msg.sender == owner, "Only owner");
        emit NodeManagerChanged(nodeManager, _nodeManager);
        nodeManager = _nodeManager;
    }
}
