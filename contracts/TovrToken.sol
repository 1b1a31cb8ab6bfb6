// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

/// The ERC-20 token of the network (18 decimals). The whole supply is minted to the
/// deployer, who hands part of it to the faucet.
contract TovrToken {
    event Transfer(address indexed from, address indexed to, uint256 value);
    event Approval(address indexed owner, address indexed spender, uint256 value);

    string public constant name = "Tovr Token";
    string public constant symbol = "TOVR";
    uint8 public constant decimals = 18;
    uint256 public totalSupply;

    mapping(address => uint256) private balances;
    mapping(address => mapping(address => uint256)) private allowances;

    constructor(uint256 initialSupply) {
        totalSupply = initialSupply;
        balances[msg.sender] = initialSupply;
        emit Transfer(address(0), msg.sender, initialSupply);
    }

    function balanceOf(address _owner) external view returns (uint256 balance) {
        return balances[_owner];
    }

    function allowance(address _owner, address _spender) external view returns (uint256) {
        return allowances[_owner][_spender];
    }

    function transfer(address _to, uint256 _value) external returns (bool) {
        _move(msg.sender, _to, _value);
        return true;
    }

    function approve(address _spender, uint256 _value) external returns (bool) {
        allowances[msg.sender][_spender] = _value;
        emit Approval(msg.sender, _spender, _value);
        return true;
    }

    function transferFrom(address _from, address _to, uint256 _value) external returns (bool) {
        uint256 allowed = allowances[_from][msg.sender];
        require(allowed >= _value, "ERC20: insufficient allowance");
        allowances[_from][msg.sender] = allowed - _value;
        _move(_from, _to, _value);
        return true;
    }

    function _move(address _from, address _to, uint256 _value) private {
        require(_to != address(0), "ERC20: transfer to the zero address");
        uint256 have = balances[_from];
        require(have >= _value, "ERC20: transfer amount exceeds balance");
        balances[_from] = have - _value;
        balances[_to] += _value;
        emit Transfer(_from, _to, _value);
    }
}
