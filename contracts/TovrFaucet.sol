// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

interface IERC20Transfer {
    function transfer(address to, uint256 value) external returns (bool);
    function balanceOf(address owner) external view returns (uint256);
}

/// Pays 1000 tokens once per wallet. A second claim from the same wallet reverts, as does
/// a claim the faucet can no longer cover.
contract TovrFaucet {
    event Claimed(address indexed wallet, uint256 amount);

    uint256 public constant CLAIM_AMOUNT = 1000 * 10 ** 18;

    IERC20Transfer public immutable token;
    mapping(address => bool) private claimed;

    constructor(address tokenAddress) {
        token = IERC20Transfer(tokenAddress);
    }

    function hasClaimed(address wallet) external view returns (bool) {
        return claimed[wallet];
    }

    function claim() external {
        require(!claimed[msg.sender], "Already claimed");
        require(token.balanceOf(address(this)) >= CLAIM_AMOUNT, "Faucet is empty");
        claimed[msg.sender] = true;
        require(token.transfer(msg.sender, CLAIM_AMOUNT), "Token transfer failed");
        emit Claimed(msg.sender, CLAIM_AMOUNT);
    }
}
